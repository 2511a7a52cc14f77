(// Vorlix sign-in assist: writes the account's credentials and codes only into fields it may own, answers with decisions.
(options) => {
  'use strict';
  const opts = options !== null && typeof options === 'object' ? options : {};
  // @piece page_helpers.js
  const text = (value) => (typeof value === 'string' ? value : '');
  const mode = text(opts.mode);
  const username = text(opts.username);
  const password = text(opts.password);
  const otpType = text(opts.otpType);
  const credentialsOnly = opts.credentialsOnly === true;
  const start = () => ({ blocked: true, credentialStage: false, otpKind: 'unknown', methodSelected: false });
  const same = (a, b) => a.trim().toLowerCase() === b.trim().toLowerCase();

  // 1. Page gate: a listed origin and a sign-in path.
  const origins = Array.isArray(opts.origins) ? opts.origins : [];
  const path = location.pathname.toLowerCase();
  if (!origins.includes(location.origin) || !(path.startsWith('/ap/') || path.startsWith('/ax/'))) return start();

  const rendered = (el) => (el ? text(el.innerText || el.textContent) : '');
  const controlText = (el) => {
    const shown = rendered(el).trim();
    return shown !== '' ? shown : text(el.value).trim();
  };
  const sameOriginLink = (el) => {
    if (el.tagName !== 'A') return true;
    const href = el.getAttribute('href');
    if (href === null || href === '') return true;
    try {
      return new URL(href, location.href).origin === location.origin;
    } catch (refused) {
      return false;
    }
  };
  const body = document.body || document.documentElement;

  // 2. One form at most, no recovery or registration path, no CAPTCHA.
  const forms = Array.from(document.forms).filter((form) => within(form, 'input').some(typeable));
  if (forms.length > 1) return start();
  if (/forgot|register|reset|recovery/i.test(location.pathname)) return start();
  if (within(document, captchaSelector).some(visible)) return start();

  // 3. The form itself must not be a registration or recovery form.
  const form = forms.length === 1 ? forms[0] : null;
  if (form && isRecovery(form)) return start();
  const root = form || document;
  if (within(root, newPasswordSelector).some(visible)) return start();

  // 4. Fields.
  const first = (css) => within(root, css).find(typeable) || null;
  const userField = first(
    '#ap_email_login,#ap_email,input[name="email"],input[name="ap_email"],input[autocomplete="username"],' +
      'input[autocomplete="email"],input[type="email"]');
  const passField = first(
    '#ap_password,input[name="password"][type="password"],input[name="ap_password"][type="password"],' +
      'input[type="password"][autocomplete="current-password"]');
  const codeCandidates = within(root, codeSelector).filter(typeable);
  const codeField = codeCandidates.length > 0 ? codeCandidates[0] : null;

  // 5. A page that names another account gets no password and no code.
  const claims = within(root, claimSelector)
    .map((el) => (el instanceof HTMLInputElement ? text(el.value) : rendered(el)).trim())
    .filter((claim) => claim !== '' && !masked(claim));
  if ((passField || codeField) && claims.some((claim) => !same(claim, username))) return start();

  // 6. Per-document state; the listeners tell the person's own edits from ours.
  if (!window.__vorlixAssistOwnedFields) {
    window.__vorlixAssistOwnedFields = { owned: new WeakMap(), edited: new WeakSet(), listening: false, documentId: '' };
  }
  const state = window.__vorlixAssistOwnedFields;
  if (!state.listening) {
    const mark = (event) => {
      if (event.isTrusted && event.target instanceof HTMLInputElement) state.edited.add(event.target);
    };
    document.addEventListener('input', mark, true);
    document.addEventListener('change', mark, true);
    state.listening = true;
  }
  if (!state.documentId) {
    state.documentId =
      typeof crypto.randomUUID === 'function'
        ? crypto.randomUUID()
        : Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');
  }

  // 7. A code goes only into the document that was inspected.
  if (mode === 'fillOtp' && text(opts.expectedDocumentId) !== state.documentId) return start();

  // 8. Inspection.
  if (mode === 'inspect') {
    const wording =
      /authenticator|authentication app|passkey|security key|two.step|two.factor|身份验证|验证器|通行密钥|パスキー/i;
    const result = start();
    result.documentId = state.documentId;
    result.eligible = !!(userField || passField || codeField) || wording.test(rendered(body));
    return result;
  }

  // 9. Writing rule.
  const put = (field, value) => {
    valueSetter.call(field, value);
    field.dispatchEvent(new Event('input', { bubbles: true }));
    field.dispatchEvent(new Event('change', { bubbles: true }));
  };
  const write = (field, value) => {
    if (!field || value === '' || state.edited.has(field)) return;
    const current = field.value;
    const owned = state.owned.has(field) && state.owned.get(field) === current;
    const autofilled = matches(field, ':autofill') || matches(field, ':-webkit-autofill');
    if (!(current === '' || owned || autofilled)) return;
    if (current !== value) put(field, value);
    if (field.value !== value) return;
    state.owned.set(field, value);
    markFilled(field);
  };
  const clickOne = (candidates) => {
    if (candidates.length !== 1 || !sameOriginLink(candidates[0])) return false;
    candidates[0].click();
    return true;
  };
  const selected = () => {
    const result = start();
    result.methodSelected = true;
    return result;
  };

  // 10.
  const anyField = !!(userField || passField || codeField);
  if (credentialsOnly && !anyField) return start();

  // 11. A passkey offer is turned into a password sign-in.
  if (!anyField && mode !== 'fillOtp' && password !== '' && /passkey|security key|通行密钥|通行金鑰|パスキー/i.test(rendered(body))) {
    const offer = /^(use (a |your )?password|sign in with (a |your )?password|other ways to sign in|使用密码|使用密碼|使用其他方式|パスワードを使用)$/i;
    const found = within(document, 'a,button').filter((el) => visible(el) && offer.test(controlText(el)));
    if (clickOne(found)) return selected();
  }

  // 12. Credential stage.
  if (userField || passField) {
    if (userField && passField && userField.value !== '' && !same(userField.value, username)) return start();
    if (mode === 'fillOtp') return start();
    write(userField, username);
    write(passField, password);
    const result = start();
    result.blocked = false;
    result.credentialStage = true;
    return result;
  }

  // 13. Code channel.
  let otpKind = 'unknown';
  if (codeField) {
    const pageText = rendered(form || body).replace(/\s+/g, ' ');
    const channel = within(root, 'input')
      .filter(
        (el) =>
          (el.type === 'hidden' && /channel|delivery/i.test(text(el.name))) || (el.type === 'radio' && el.checked))
      .map((el) => text(el.value))
      .join(' ');
    const isTotp = authenticatorWords.test(pageText) || /^(totp|authenticator|auth_app)$/i.test(channel.trim());
    const isSms =
      /\bsms\b|text message|voice call|sent.{0,40}(phone|mobile)|短信|簡訊|语音/i.test(pageText) ||
      /sms|voice/i.test(channel);
    const isEmail = emailCodeWords.test(pageText) || /email/i.test(channel);
    const kinds = [];
    if (isTotp) kinds.push('totp');
    if (isSms) kinds.push('sms');
    if (isEmail) kinds.push('email');
    if (kinds.length === 1) otpKind = kinds[0];
  }
  const blockedWithKind = () => {
    const result = start();
    result.otpKind = otpKind;
    return result;
  };

  // 14. Code fill.
  if (codeField && mode === 'fillOtp') {
    const value = text(opts.value);
    const kindOk =
      (otpKind === 'totp' || otpKind === 'email') &&
      otpKind === text(opts.otpKind) &&
      (otpType !== 'totp' || otpKind === 'totp');
    if (!kindOk || !/^[0-9]{6}$/.test(value)) return blockedWithKind();
    const fields = codeRow(codeCandidates, codeField);
    if (codeField.maxLength === 1 && fields.length !== 6) return blockedWithKind();
    if (fields.some((el) => el.value !== '' || state.edited.has(el))) return blockedWithKind();
    const parts = fields.length === 6 ? value.split('') : [value];
    fields.forEach((el, i) => put(el, parts[i]));
    const result = blockedWithKind();
    result.blocked = false;
    result.filled = fields.every((el, i) => el.value === parts[i]);
    return result;
  }

  // 15. A code page the system can serve.
  if (codeField && (otpType !== 'totp' || otpKind === 'totp')) {
    const result = blockedWithKind();
    result.blocked = !(otpKind === 'totp' || otpKind === 'email');
    return result;
  }

  // 16.
  if (credentialsOnly || mode === 'fillOtp' || otpType !== 'totp') return blockedWithKind();

  // 17. Method selection towards the authenticator app.
  const direct = within(document, 'a,button[type="button"],input[type="button"]').filter((el) => {
    if (!visible(el)) return false;
    const label = controlText(el);
    return (
      authenticatorWords.test(label) &&
      /^((use|try|get|enter)\s+(a\s+)?code from|使用|采用|認証アプリ)/i.test(label) &&
      !/set.?up|register|enable|add |设置|設定/i.test(label)
    );
  });
  if (clickOne(direct)) return selected();

  const radios = within(document, 'input[type="radio"]').filter((radio) => {
    if (radio.disabled) return false;
    const labels = radio.labels ? Array.from(radio.labels) : [];
    if (!visible(labels.length > 0 ? labels[0] : radio)) return false;
    if (/^(totp|authenticator|auth_app)$/i.test(text(radio.value))) return true;
    const words = labels.map(rendered).concat([text(radio.getAttribute('aria-label'))]).join(' ');
    return authenticatorWords.test(words);
  });
  if (radios.length === 1 && !codeField && radios[0].form) {
    const choice = radios[0].form;
    const busy = within(choice, 'input[type="password"],input[autocomplete="one-time-code"],#auth-mfa-otpcode,input[name="email"]');
    if (!busy.some(visible)) {
      radios[0].click();
      const go = within(choice, 'button,input[type="submit"]').filter((el) => {
        if (!visible(el) || el.disabled) return false;
        const value = text(el.value).trim();
        const label = value !== '' ? value : rendered(el).trim();
        return /^(continue|use this method|send code|继续|続行)$/i.test(label);
      });
      if (go.length === 1) go[0].click();
      return selected();
    }
  }

  const other = /^(try another way|use another method|choose another method|try another method|尝试其他方式|使用其他方式|別の方法を試す)$/i;
  const others = within(document, 'a,button').filter(
    (el) =>
      visible(el) &&
      (el.tagName === 'A' || el.getAttribute('type') === 'button' || el.form === null) &&
      other.test(controlText(el)));
  if (clickOne(others)) return selected();

  // 18.
  return blockedWithKind();
})(
