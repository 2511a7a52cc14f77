(// Vorlix sign-in page probe and guarded fill: answers with field handles and decisions, never with field values.
(options) => {
  'use strict';
  const opts = options !== null && typeof options === 'object' ? options : {};
  // @piece page_helpers.js
  const own = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
  const fillMode = opts.mode === 'fill';
  const emptyResult = () => ({
    allowed: false,
    username: null,
    password: null,
    otp: null,
    otpKind: 'unknown',
    challenge: '',
    documentKey: '',
  });

  // 1. Nothing is read or marked outside the allowed origins.
  const origin = location.origin;
  const origins = Array.isArray(opts.origins) ? opts.origins : [];
  let allowed = false;
  for (let i = 0; i < origins.length; i += 1) {
    if (origins[i] === origin) allowed = true;
  }
  if (!allowed) return fillMode ? false : emptyResult();

  // 2. Tests.
  const body = document.body || document.documentElement;
  const all = (css) => within(document, css);
  const isInput = (el) => el instanceof HTMLInputElement;
  const editable = (el) => typeable(el) && el.id !== 'ap-credential-autofill-hint';

  // 3. One active form, chosen before any field or button is interpreted.
  const credentialInputs =
    'input[type="password"],input[autocomplete="username"],input[autocomplete="one-time-code"],' +
    'input[name="otpCode"],input[name="code"]';
  const candidates = all('form').filter((form) => within(form, 'input').some(editable));
  const credentialForms = candidates.filter(
    (form) =>
      !isRecovery(form) &&
      (/sign.?in|login|auth-mfa|verification-code|verify|cvf/i.test(formWords(form)) ||
        within(form, credentialInputs).some(editable)),
  );
  let active = null;
  if (credentialForms.length === 1) active = credentialForms[0];
  else if (candidates.length === 1) active = candidates[0];
  const ambiguous = credentialForms.length >= 2 || (active === null && candidates.length >= 2);
  const activeRecovery = active !== null && isRecovery(active);

  // 4. Scope.
  const inScope = (el) => {
    if (active === null) return true;
    if (el instanceof HTMLInputElement || el instanceof HTMLButtonElement) return el.form === active;
    return active.contains(el);
  };
  const scoped = (css) => all(css).filter(inScope);
  const callerSelectors = (key) => {
    const map = opts.selectors;
    if (map === null || typeof map !== 'object' || Array.isArray(map) || !own(map, key)) return [];
    const list = map[key];
    if (typeof list === 'string') return [list];
    return Array.isArray(list) ? list.filter((css) => typeof css === 'string') : [];
  };
  const findField = (key, builtIn) => {
    for (const css of builtIn.concat(callerSelectors(key))) {
      const found = scoped(css).find(editable);
      if (found) return found;
    }
    return null;
  };

  // 5. The marks always describe the latest run.
  for (const el of all('[data-vorlix-login-field],[data-vorlix-otp-kind],[data-vorlix-login-submit]')) {
    el.removeAttribute('data-vorlix-login-field');
    el.removeAttribute('data-vorlix-otp-kind');
    el.removeAttribute('data-vorlix-login-submit');
  }
  body.removeAttribute('data-vorlix-login-challenge');
  body.removeAttribute('data-vorlix-seller-authenticated');

  // 6. Sign-in page test.
  const path = location.pathname;
  const signInPage =
    /\/(?:ap|ax)\//i.test(path) || /signin|login/i.test(path) || all('form[action*="/ap/"]').length > 0;

  // 7. Not a sign-in page: only say whether a signed-in seller console is showing.
  if (!signInPage) {
    const host = location.hostname;
    const hostTest = host.startsWith('sellercentral.') || host.startsWith('sellercentral-europe.');
    const proof = all('#sc-mkt-picker-switcher-select,#partner-network-node,a[href*="logout"]').some(visible);
    const loginFields = all(
      '#ap_email,#ap_password,input[autocomplete="one-time-code"],input[type="password"]',
    ).some(visible);
    const authenticated = hostTest && proof && !loginFields;
    if (authenticated) body.setAttribute('data-vorlix-seller-authenticated', 'true');
    if (fillMode) return false;
    const result = emptyResult();
    result.allowed = true;
    result.authenticated = authenticated;
    return result;
  }

  // 8. Obstacles and fields.
  const captcha = scoped(captchaSelector).some(visible);
  const newPassword = scoped(newPasswordSelector).some(visible);
  const protectedFlow = /\/(?:forgotpassword|register|passwordreset|resetpassword|account-recovery)(?:\/|$)/i.test(
    path,
  );
  const autocompleteOf = (el) => attr(el, 'autocomplete').trim().toLowerCase();
  let nameField = findField('login.emailInput', [
    '#ap_email_login',
    '#ap_email',
    'input[name="email"]',
    'input[name="ap_email"]',
    'input[name="username"]',
    'input[autocomplete="username"]',
    'input[autocomplete="email"]',
    'input[type="email"]',
  ]);
  let passwordField = findField('login.passwordInput', [
    '#ap_password',
    'input[type="password"][autocomplete="current-password"]',
    'input[name="password"][type="password"]',
    'input[name="ap_password"]',
  ]);
  if (active !== null && !activeRecovery) {
    if (nameField === null) {
      const labelText = (el) =>
        Array.from(el.labels || [])
          .map((label) => label.innerText || '')
          .concat([attr(el, 'aria-label'), attr(el, 'placeholder')])
          .join(' ');
      nameField =
        scoped('input').find(
          (el) =>
            editable(el) &&
            (el.type === 'text' || el.type === 'email' || el.type === 'tel') &&
            /e.?mail|邮箱|郵箱|メール|mobile number|phone number|电子邮件/i.test(labelText(el)),
        ) || null;
    }
    if (passwordField === null) {
      passwordField =
        scoped('input[type="password"]').find((el) => editable(el) && autocompleteOf(el) !== 'new-password') ||
        null;
    }
  }
  if (passwordField !== null && autocompleteOf(passwordField) === 'new-password') passwordField = null;
  const codes = scoped(codeSelector).filter(editable);
  const codeField = codes.length > 0 ? codes[0] : null;

  // 9. Code kind: a field that merely looks like a code field does not decide the channel.
  const contextForm = (codeField !== null && codeField.form) || active || body;
  const contextText = (contextForm.innerText || '').replace(/\s+/g, ' ');
  const channels = within(contextForm, 'input')
    .filter(
      (el) =>
        (el.type === 'hidden' && /channel|delivery/i.test(attr(el, 'name'))) || (el.type === 'radio' && el.checked),
    )
    .map((el) => el.value)
    .join(' ');
  let otpKind = 'unknown';
  if (codeField !== null) {
    const authenticator = authenticatorWords.test(contextText) || /^(?:totp|authenticator)$/i.test(channels.trim());
    const textMessage =
      /\bSMS\b|text message|voice call|sent.{0,40}(?:phone|mobile)|短信|簡訊|语音|音声通話|ショートメッセージ/i.test(
        contextText,
      ) || /SMS|VOICE/i.test(channels);
    const email = emailCodeWords.test(contextText) || /EMAIL/i.test(channels);
    const held = [authenticator, textMessage, email].filter(Boolean).length;
    if (held === 1) otpKind = authenticator ? 'totp' : textMessage ? 'sms' : 'email';
  }

  // 10. Prompts that stand in place of every field.
  let methodChoice = false;
  let passkey = false;
  if (codeField === null && passwordField === null && nameField === null) {
    methodChoice = all('form[action*="mfa"] input[type="radio"],#auth-select-device-form input[type="radio"]').some(
      visible,
    );
    passkey = /passkey|security key|通行密钥|通行金鑰|パスキー|approve.*notification|批准.*通知/i.test(
      body.innerText || '',
    );
  }

  // 11. The identity the page claims; a masked one claims nothing.
  let claimed = null;
  for (const el of scoped(claimSelector)) {
    const text = (isInput(el) ? el.value : el.innerText || '').trim();
    if (text !== '' && !masked(text)) {
      claimed = text;
      break;
    }
  }
  const expected = typeof opts.expectedUsername === 'string' ? opts.expectedUsername : null;
  const mismatch =
    (passwordField !== null || codeField !== null) &&
    expected !== null &&
    claimed !== null &&
    claimed.toLowerCase() !== expected.trim().toLowerCase();

  // 12. Challenge.
  let challenge = '';
  if (captcha) challenge = 'captcha';
  else if (
    ambiguous ||
    activeRecovery ||
    mismatch ||
    newPassword ||
    protectedFlow ||
    methodChoice ||
    passkey ||
    (codeField !== null && otpKind !== 'totp' && otpKind !== 'email')
  )
    challenge = 'manual';
  if (challenge !== '') body.setAttribute('data-vorlix-login-challenge', challenge);

  // 13. Stage.
  let stage = '';
  if (codeField !== null) stage = 'otp';
  else if (passwordField !== null) stage = 'signin';
  else if (nameField !== null) stage = 'continue';

  // 14. Submit control: only the real control, never a wrapper or another form's button.
  const controls = scoped(
    'input[type="submit"],button[type="submit"],button:not([type]),input[type="button"],button[type="button"]',
  ).filter((el) => visible(el) && !el.disabled);
  let known = '#auth-signin-button,#cvf-submit-otp-button,#auth-signin-button input,#cvf-submit-otp-button input,' +
    '#cvf-submit-otp-button button';
  if (stage === 'continue') known = '#continue, #continue input, #continue button';
  else if (stage === 'signin') {
    known = '#signInSubmit,#signInSubmit-input,#auth-signin-button input,#auth-signin-button button';
  }
  const controlLabel = (el) => {
    for (const text of [el.value, el.innerText, attr(el, 'aria-label')]) {
      const trimmed = (text || '').trim();
      if (trimmed !== '') return trimmed;
    }
    return '';
  };
  let submit = null;
  const knownControls = controls.filter((el) => matches(el, known));
  const labelledControls = controls.filter((el) =>
    /^(continue|sign in|signin|log in|login|verify|verify code|submit|继续|登入|登录|验证|確認|サインイン|次に進む)$/i.test(
      controlLabel(el),
    ),
  );
  if (knownControls.length === 1) submit = knownControls[0];
  else if (labelledControls.length === 1) submit = labelledControls[0];
  else if (active !== null && controls.length === 1 && controls[0].type === 'submit') submit = controls[0];
  if (stage !== '' && submit !== null && challenge === '') submit.setAttribute('data-vorlix-login-submit', stage);

  // 15. Marks and handles. A handle stays with its element for the element's life.
  const uuidPattern = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
  const freshUuid = () => {
    if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
    const bytes = crypto.getRandomValues(new Uint8Array(16));
    bytes[6] = (bytes[6] & 0x0f) | 0x40;
    bytes[8] = (bytes[8] & 0x3f) | 0x80;
    const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    return [hex.slice(0, 8), hex.slice(8, 12), hex.slice(12, 16), hex.slice(16, 20), hex.slice(20)].join('-');
  };
  const handleOf = (el) => {
    let id = el.getAttribute('data-vorlix-login-handle');
    // Only a handle of this script's own form is trusted inside a selector.
    if (id === null || !uuidPattern.test(id)) {
      id = freshUuid();
      el.setAttribute('data-vorlix-login-handle', id);
    }
    return '[data-vorlix-login-handle="' + id + '"]';
  };
  let nameHandle = null;
  let passwordHandle = null;
  let codeHandle = null;
  if (nameField !== null) {
    nameField.setAttribute('data-vorlix-login-field', 'username');
    nameHandle = handleOf(nameField);
  }
  if (passwordField !== null) {
    passwordField.setAttribute('data-vorlix-login-field', 'password');
    passwordHandle = handleOf(passwordField);
  }
  let codeFields = [];
  if (codeField !== null) {
    codeFields = codeRow(codes, codeField);
    for (const el of codeFields) {
      el.setAttribute('data-vorlix-login-field', 'otp');
      el.setAttribute('data-vorlix-otp-kind', otpKind);
      handleOf(el);
    }
    codeHandle = handleOf(codeField);
  }

  // 16. Document key. The claimed identity enters as a digest, so the key never carries what the page shows.
  const sha256Hex = (text) => {
    const bytes = new TextEncoder().encode(text);
    const k = [];
    const h = [];
    for (let n = 2; k.length < 64; n += 1) {
      let prime = true;
      for (let d = 2; d * d <= n; d += 1) if (n % d === 0) prime = false;
      if (!prime) continue;
      if (h.length < 8) h.push((Math.sqrt(n) * 4294967296) | 0);
      k.push((Math.cbrt(n) * 4294967296) | 0);
    }
    const length = bytes.length;
    const padded = new Uint8Array(((length + 9 + 63) >> 6) << 6);
    padded.set(bytes);
    padded[length] = 0x80;
    const bits = length * 8;
    const view = new DataView(padded.buffer);
    view.setUint32(padded.length - 8, Math.floor(bits / 4294967296));
    view.setUint32(padded.length - 4, bits >>> 0);
    const rotate = (x, n) => (x >>> n) | (x << (32 - n));
    const w = new Int32Array(64);
    for (let block = 0; block < padded.length; block += 64) {
      for (let i = 0; i < 16; i += 1) w[i] = view.getInt32(block + i * 4);
      for (let i = 16; i < 64; i += 1) {
        const s0 = rotate(w[i - 15], 7) ^ rotate(w[i - 15], 18) ^ (w[i - 15] >>> 3);
        const s1 = rotate(w[i - 2], 17) ^ rotate(w[i - 2], 19) ^ (w[i - 2] >>> 10);
        w[i] = (w[i - 16] + s0 + w[i - 7] + s1) | 0;
      }
      let [a, b, c, d, e, f, g, hh] = h;
      for (let i = 0; i < 64; i += 1) {
        const t1 = (hh + (rotate(e, 6) ^ rotate(e, 11) ^ rotate(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i]) | 0;
        const t2 = ((rotate(a, 2) ^ rotate(a, 13) ^ rotate(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))) | 0;
        hh = g;
        g = f;
        f = e;
        e = (d + t1) | 0;
        d = c;
        c = b;
        b = a;
        a = (t1 + t2) | 0;
      }
      const next = [a, b, c, d, e, f, g, hh];
      for (let i = 0; i < 8; i += 1) h[i] = (h[i] + next[i]) | 0;
    }
    return h.map((x) => (x >>> 0).toString(16).padStart(8, '0')).join('');
  };
  const documentKey = [
    origin,
    path,
    nameHandle || '',
    passwordHandle || '',
    codeHandle || '',
    otpKind,
    claimed === null ? '' : sha256Hex(claimed),
  ].join('|');

  // 17. Probe: handles of empty fields only, and decisions.
  if (!fillMode) {
    return {
      allowed: true,
      username: nameField !== null && nameField.value === '' ? nameHandle : null,
      password: passwordField !== null && passwordField.value === '' ? passwordHandle : null,
      otp: codeFields.length > 0 && codeFields.every((el) => el.value === '') ? codeHandle : null,
      otpKind,
      challenge,
      documentKey,
      stage,
    };
  }

  // 18. Fill: only into a field this run recognised, on the page that was probed.
  if (typeof opts.expectedDocumentKey === 'string' && opts.expectedDocumentKey !== documentKey) return false;
  const value = opts.value;
  if (challenge !== '' || typeof value !== 'string' || value === '') return false;
  if (typeof opts.selector !== 'string') return false;
  const target = all(opts.selector).find(editable);
  if (!target || !target.hasAttribute('data-vorlix-login-field')) return false;
  const role = target.getAttribute('data-vorlix-login-field');
  let receivers = [[target, value]];
  if (role === 'otp') {
    if (typeof opts.otpKind === 'string' && opts.otpKind !== otpKind) return false;
    if (otpKind !== 'totp' && otpKind !== 'email') return false;
    if (!/^[0-9]{6}$/.test(value)) return false;
    if (target.maxLength === 1) {
      if (codeFields.length !== 6) return false;
      receivers = codeFields.map((el, i) => [el, value[i]]);
    }
  }
  for (const [el, wanted] of receivers) {
    if (el.value !== '' && el.value !== wanted) return false;
  }
  for (const [el, wanted] of receivers) {
    valueSetter.call(el, wanted);
    if (role === 'username' || role === 'password') markFilled(el);
  }
  for (const [el] of receivers) {
    el.dispatchEvent(new Event('input', { bubbles: true }));
    el.dispatchEvent(new Event('change', { bubbles: true }));
  }
  return receivers.every(([el, wanted]) => el.isConnected && el.value === wanted);
}
)(
