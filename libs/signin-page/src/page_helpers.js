  // Page helpers the sign-in probe and the login assistant share; both functions are built with them.
  const within = (root, css) => {
    try {
      return Array.from(root.querySelectorAll(css));
    } catch (refused) {
      return [];
    }
  };
  const matches = (el, css) => {
    try {
      return el.matches(css);
    } catch (refused) {
      return false;
    }
  };
  const visible = (el) =>
    !!el &&
    el.getClientRects().length > 0 &&
    getComputedStyle(el).visibility !== 'hidden' &&
    el.closest('[hidden],[inert],[aria-hidden="true"]') === null;
  // An input the person could type into; one the account guard made read-only still counts.
  const typeable = (el) =>
    el instanceof HTMLInputElement &&
    visible(el) &&
    !el.disabled &&
    el.type !== 'hidden' &&
    (!el.readOnly || el.hasAttribute('data-vorlix-field-protected'));
  // Attributes rather than properties: a control named "action" or "id" shadows the form's own.
  const attr = (el, name) => el.getAttribute(name) || '';
  const formWords = (form) => [attr(form, 'id'), attr(form, 'name'), attr(form, 'action')].join(' ');
  const isRecovery = (form) => /register|sign.?up|forgot|reset|recovery/i.test(formWords(form));
  const captchaSelector =
    '#auth-captcha-guess,#auth-captcha-image,[name="cvf_captcha_input"],#captchacharacters,iframe[src*="captcha"]';
  const newPasswordSelector = 'input[autocomplete="new-password"],#ap_password_check';
  const codeSelector =
    '#auth-mfa-otpcode,#cvf-input-code,input[name="otpCode"],input[name="otp"],input[name="verificationCode"],' +
    'input[name="code"],input[autocomplete="one-time-code"],input[maxlength="1"][name*="otp" i],' +
    'input[maxlength="1"][name*="code" i],input[maxlength="1"][inputmode="numeric"]';
  // Where the page names the account it is signing in; a masked name claims nothing.
  const claimSelector = '#ap_email,input[name="email"],#auth-email-claim';
  const masked = (claim) => /[＊*•]/.test(claim);
  const authenticatorWords =
    /authenticator|authentication app|authentifizierungs.app|application d.authentification|app di autenticazione|aplicaci[oó]n de autenticaci[oó]n|認証アプリ|身份验证器|身份驗證器|验证器应用/i;
  const emailCodeWords =
    /(?:code|OTP).{0,80}(?:e-?mail|邮箱|郵箱|メール)|(?:e-?mail|邮箱|郵箱|メール).{0,80}(?:code|OTP|验证码|驗證碼|コード)/i;
  // The code field and, when it is one box of a row of single-digit boxes, the rest of its row.
  const codeRow = (codes, first) =>
    first.maxLength === 1 ? codes.filter((el) => el.maxLength === 1 && el.form === first.form) : [first];
  // The prototype's setter, so that page scripts tracking the element's own property see a change.
  const valueSetter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
  // The account guard's switch: filled credentials become read-only for the person.
  const fieldProtection = opts.fieldProtection === true || globalThis.__vorlixLoginFieldProtection === true;
  const markFilled = (el) => {
    el.setAttribute('data-vorlix-credential-filled', '1');
    if (fieldProtection) {
      el.readOnly = true;
      el.setAttribute('data-vorlix-field-protected', '1');
    }
  };
