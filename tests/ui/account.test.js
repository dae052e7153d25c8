// The account client and its dialog: password sign-in and registration, sign-out, refresh and
// expiry, storage events, the access display and the dialog's redraw rules, against the fake server.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";

import { createAccountDataChooser } from "../../ui/account-data-dialog.js";
import { createDatasetController } from "../../ui/dataset-controller.js";
import { startAccountServer } from "../fakes/account-server.mjs";
import { accountClient, createClock, createPage, eventually, signedInStorage } from "./account-support.js";

let server;
before(async () => {
  server = await startAccountServer();
});
after(() => server.close());
afterEach(() => server.control.reset());

const password = "correct horse battery";
const sessionKey = () => `uvo-account:${server.origin}`;

function setUp({ stored, endpoint = server.origin, hooks, setInterfaceLanguage } = {}) {
  const page = createPage({ stored });
  const clock = createClock();
  const opened = [];
  const accountLanguages = [];
  const interfaceLanguages = [];
  const client = accountClient(page, {
    endpoint,
    clock,
    openUrl: async (url) => {
      opened.push(url);
    },
    languages: {
      setAccountLanguages: (...args) => accountLanguages.push(args),
      setInterfaceLanguage:
        setInterfaceLanguage ??
        ((tag) => {
          interfaceLanguages.push(tag);
        }),
    },
  });
  if (hooks) client.setAccountHooks(hooks);
  const ui = (id) => page.byId(id);
  const idle = () => eventually(() => ui("account-form").getAttribute("aria-busy") === "false", "the dialog to be idle");
  return { page, clock, client, opened, accountLanguages, interfaceLanguages, ui, idle };
}

function seedAccount(fields = {}) {
  const [account] = server.control.seed({
    accounts: [{ email: "ann@example.org", password, devices: ["device"], ...fields }],
  }).accounts;
  return { ...account, token: account.tokens.device };
}

const storedSession = (account, extra) => signedInStorage(server.origin, account, extra);

const requests = () => server.control.log().map(({ method, path, headers, body }) => ({ method, path, auth: headers.authorization, body }));

async function signInThroughDialog(env, email, secret = password) {
  if (!env.ui("account-dialog").open) env.ui("account-button").click();
  env.ui("account-email-input").value = email;
  env.ui("account-password").value = secret;
  env.page.submit(env.ui("account-form"));
  await env.idle();
}

describe("password sign-in", () => {
  test("registration then sign-in: the requests, the stored session, the device identifier and the hook", async () => {
    const switched = [];
    const env = setUp({ hooks: { beforeSignIn: async (info, token) => switched.push({ info, token, sent: server.control.log().length }) } });
    env.ui("account-button").click();
    env.ui("account-switch").click();
    const language = env.ui("account-language");
    language.value = "fr-FR";
    language.dispatchEvent(new env.page.window.Event("change"));
    await signInThroughDialog(env, "  Ann@Example.ORG ");

    const deviceId = env.page.window.localStorage.getItem("uvo-account-device");
    assert.match(deviceId, /^[0-9a-f]{32}$/);
    const [created, issued, refreshed] = requests();
    assert.deepEqual(created, {
      method: "POST",
      path: "accounts",
      auth: undefined,
      body: JSON.stringify({ email: "ann@example.org", password, locale: "fr-FR" }),
    });
    assert.deepEqual(issued, {
      method: "POST",
      path: "device-tokens",
      auth: undefined,
      body: JSON.stringify({ email: "ann@example.org", password, deviceId }),
    });
    const stored = JSON.parse(env.page.window.localStorage.getItem(sessionKey()));
    assert.deepEqual(refreshed, { method: "GET", path: "account", auth: `Bearer ${stored.token}`, body: "" });
    assert.equal(requests().length, 3);

    assert.deepEqual(Object.keys(stored).sort(), ["accountId", "email", "info", "token"]);
    assert.equal(stored.email, "ann@example.org");
    assert.equal(stored.accountId, stored.info.accountId);
    // The dataset switched before the session was stored, with the new token.
    assert.equal(switched.length, 1);
    assert.equal(switched[0].token, stored.token);
    assert.equal(switched[0].sent, 2);
    assert.deepEqual(env.accountLanguages, [["fr-FR", undefined]]);
    assert.deepEqual(
      env.page.events.filter((event) => event.name === "uvo:account").map((event) => event.detail.reason),
      ["signin"],
    );
    assert.equal(env.ui("account-button").dataset.connected, "true");
    assert.equal(env.ui("account-connection-status").textContent, "Signed in");
    assert.equal(env.page.document.activeElement, env.ui("account-submit"));

    // The same device keeps its identifier.
    env.client.forgetAccountSession();
    await signInThroughDialog(env, "ann@example.org");
    const issues = requests().filter((entry) => entry.path === "device-tokens" && entry.method === "POST");
    assert.equal(issues.length, 2);
    assert.equal(JSON.parse(issues[1].body).deviceId, deviceId);
  });

  test("wrong credentials and a taken address show the server's message and store nothing", async () => {
    seedAccount();
    const table = [
      [false, "ann@example.org", "wrong password", "Incorrect email address or password."],
      [true, "ann@example.org", password, "An account already exists for this email address. Sign in to that account to link Google."],
      [true, "not-an-address", password, "Check the email address and password."],
    ];
    for (const [register, email, secret, message] of table) {
      const env = setUp();
      env.ui("account-button").click();
      if (register) env.ui("account-switch").click();
      await signInThroughDialog(env, email, secret);
      assert.equal(env.ui("account-error").textContent, message);
      assert.equal(env.page.window.localStorage.getItem(sessionKey()), null);
      assert.equal(env.page.document.activeElement, env.ui("account-email-input"));
      env.page.close();
    }
  });

  test("an answer without accountId reads GET account with the new token before the dataset switch", async () => {
    const account = seedAccount({ devices: ["elsewhere"] });
    const token = account.tokens.elsewhere;
    server.control.script({ responses: [{ method: "POST", path: "device-tokens", status: 201, body: { token } }] });
    const seen = [];
    const env = setUp({ hooks: { beforeSignIn: async (info) => seen.push({ info, requests: requests().map((entry) => entry.path) }) } });
    await signInThroughDialog(env, "ann@example.org");
    assert.deepEqual(seen[0].requests, ["device-tokens", "account"]);
    assert.equal(requests()[1].auth, `Bearer ${token}`);
    assert.equal(seen[0].info.accountId, account.accountId);
    assert.equal(env.client.currentToken(), token);
  });

  test("a sign-in answer that is not a session fails as such, and a failed dataset switch deletes the new token", async () => {
    server.control.script({ responses: [{ method: "POST", path: "device-tokens", status: 201, body: { email: "ann@example.org" } }] });
    const first = setUp();
    await signInThroughDialog(first, "ann@example.org");
    assert.equal(first.ui("account-error").textContent, "The server returned an invalid session.");

    seedAccount();
    const cancelled = [];
    const failing = setUp({
      hooks: {
        beforeSignIn: async () => {
          throw new Error("Invalid account UUID.");
        },
        onCancelled: async (token, accountId) => cancelled.push({ token, accountId }),
      },
    });
    await signInThroughDialog(failing, "ann@example.org");
    assert.equal(failing.ui("account-error").textContent, "Local data or settings are invalid.");
    assert.equal(cancelled.length, 1);
    const token = cancelled[0].token;
    assert.match(token, /^[0-9a-f]{32}\.[0-9a-f]{64}$/);
    await eventually(() => requests().some((entry) => entry.method === "DELETE" && entry.auth === `Bearer ${token}`), "the DELETE");
    assert.equal(failing.page.window.localStorage.getItem(sessionKey()), null);
  });

  test("a cancelled data choice stores nothing and deletes the new token on the server", async () => {
    const measure = { path: "measures/ann/2024-01-01T08-00-00.000Z.json", contents: JSON.stringify({ uuid: "m1", receivedAt: "2024-01-01T08:00:00.000Z" }) };
    seedAccount({ files: [measure] });
    const env = setUp();
    const activations = [];
    const controller = createDatasetController({
      backend: {
        context: async () => ({ datasetId: "local", datasetGeneration: 1, locked: false }),
        prepare: async () => ({ datasetId: "local", accountExists: false, localSummary: { count: 4, hasData: true }, syncReady: false }),
        activate: async (...args) => activations.push(args),
      },
      readRemote: (token) => env.client.readRemote(token),
      chooseData: createAccountDataChooser({ document: env.page.document, language: () => "en-GB" }),
      change: async () => {},
      access: (state) => env.client.showDatasetAccess(state),
    });
    await controller.initialize();
    env.client.setAccountHooks({ beforeSignIn: (info, token) => controller.signIn(info, token) });
    env.ui("account-button").click();
    env.ui("account-email-input").value = "ann@example.org";
    env.ui("account-password").value = password;
    env.page.submit(env.ui("account-form"));
    const choice = env.ui("account-data-dialog");
    await eventually(() => choice.open, "the data choice");
    env.page.escape(choice);
    await env.idle();

    assert.deepEqual(activations, []);
    assert.equal(env.page.window.localStorage.getItem(sessionKey()), null);
    assert.equal(env.client.currentToken(), undefined);
    const issued = server.control.log().find((entry) => entry.path === "device-tokens" && entry.method === "POST");
    assert.ok(issued);
    const deleted = await eventually(() => requests().find((entry) => entry.method === "DELETE"), "the DELETE");
    assert.equal(deleted.path, "device-tokens");
    // The deleted token is the one the sign-in obtained: it no longer opens the account.
    const token = deleted.auth.slice("Bearer ".length);
    await assert.rejects(env.client.accountRequest("account", { method: "GET", token }), { code: "invalid_token" });
    assert.equal(controller.locked, false);
  });
});

describe("signed-in session", () => {
  test("sign-out: the hook first, then DELETE with the old token; a dataset that moved keeps the session", async () => {
    const account = seedAccount();
    let refuse = true;
    const env = setUp({
      stored: storedSession(account),
      hooks: {
        beforeSignOut: async () => {
          if (refuse) throw Object.assign(new Error("dataset_changed"), { code: "dataset_changed" });
        },
      },
    });
    env.ui("account-button").click();
    await eventually(() => env.ui("account-button").dataset.connected === "true", "the refresh");
    env.page.submit(env.ui("account-form"));
    await env.idle();
    assert.equal(env.ui("account-error").textContent, "The data has changed. Reload the data before trying again.");
    assert.equal(env.client.currentToken(), account.token);
    assert.ok(!requests().some((entry) => entry.method === "DELETE"));

    refuse = false;
    env.page.submit(env.ui("account-form"));
    const deleted = await eventually(() => requests().find((entry) => entry.method === "DELETE"), "the DELETE");
    assert.deepEqual(deleted, { method: "DELETE", path: "device-tokens", auth: `Bearer ${account.token}`, body: "" });
    assert.equal(env.page.window.localStorage.getItem(sessionKey()), null);
    assert.deepEqual(env.accountLanguages.at(-1), []);
    assert.equal(env.page.events.filter((event) => event.name === "uvo:account").at(-1).detail.reason, "signout");
    assert.equal(env.ui("account-button").dataset.connected, "false");
  });

  test("two refresh callers share one GET; the description is stored again", async () => {
    const account = seedAccount({ locale: "de" });
    const env = setUp({ stored: storedSession(account) });
    const [first, second] = [env.client.refreshAccount(), env.client.refreshAccount()];
    assert.equal(first, second);
    const description = await first;
    assert.equal(requests().filter((entry) => entry.path === "account").length, 1);
    assert.deepEqual(description, { accountId: account.accountId, email: account.email, hasPassword: true, googleLinked: false, locale: "de" });
    assert.deepEqual(JSON.parse(env.page.window.localStorage.getItem(sessionKey())).info, description);
    assert.deepEqual(env.client.accountInfo(), description);
    // A refresh stores the same token again: the diagnostics hear nothing new.
    assert.equal(env.page.events.filter((event) => event.name === "uvo:diagnostics").length, 1);
  });

  test("a refresh that meets another account, an expired or an unknown token signs out as expired", async () => {
    const cases = [
      ["another accountId", (account) => storedSession(account, { accountId: "00000000-0000-4000-8000-000000000000" })],
      ["an expired token", (account) => (server.control.expire({ token: account.token }), storedSession(account))],
      ["an unknown token", (account) => storedSession({ ...account, token: `${"0".repeat(32)}.${"0".repeat(64)}` })],
    ];
    for (const [name, stored] of cases) {
      const account = seedAccount();
      let expired = 0;
      const env = setUp({ stored: stored(account), hooks: { onExpired: async () => (expired += 1) } });
      env.ui("account-button").click();
      await eventually(() => env.ui("account-error").textContent !== "", name);
      assert.equal(env.ui("account-error").textContent, "Your session has expired. Sign in again.", name);
      assert.equal(env.ui("account-email-input").value, "ann@example.org", name);
      assert.equal(env.page.window.localStorage.getItem(sessionKey()), null, name);
      assert.equal(expired, 1, name);
      assert.equal(env.page.events.filter((event) => event.name === "uvo:account").at(-1).detail.reason, "expired", name);
      env.page.close();
      server.control.reset();
    }
  });

  test("the window event uvo:session-expired signs out only for the current token", async () => {
    const account = seedAccount();
    const env = setUp({ stored: storedSession(account) });
    const expire = (token) => env.page.window.dispatchEvent(new env.page.window.CustomEvent("uvo:session-expired", { detail: { token } }));
    expire("another token");
    assert.equal(env.client.currentToken(), account.token);
    expire(account.token);
    await eventually(() => env.client.currentToken() === undefined, "the sign-out");
    assert.equal(env.client.storedAccountSession(), null);
  });

  test("stored values: only an e-mail with a non-empty token is a session; an unreadable one is reported", () => {
    const table = [
      [{ email: "a@b.c", token: "t" }, true],
      [{ email: "a@b.c", token: "" }, false],
      [{ token: "t" }, false],
      [{ email: 3, token: "t" }, false],
      [["a@b.c", "t"], false],
    ];
    for (const [value, isSession] of table) {
      const env = setUp({ stored: { [sessionKey()]: JSON.stringify(value) } });
      assert.equal(env.client.storedAccountSession() !== null, isSession, JSON.stringify(value));
      env.page.close();
    }
    const broken = setUp({ stored: { [sessionKey()]: "{not json" } });
    assert.equal(broken.client.storedAccountSession(), null);
    broken.ui("account-button").click();
    assert.equal(broken.ui("account-error").textContent, "The saved session is unavailable.");
  });

  test("another page's sign-in arrives by storage event: the pending choice is cancelled and the session applied", async () => {
    const account = seedAccount();
    const env = setUp({ hooks: {} });
    const choose = createAccountDataChooser({ document: env.page.document, language: () => "en-GB" });
    const choice = choose({ count: 1 }, { count: 2 });
    env.page.storageEvent("uvo-interface-language");
    env.page.storageEvent(sessionKey());
    assert.equal(env.page.events.filter((event) => event.name === "uvo:account").length, 0);

    env.page.window.localStorage.setItem(sessionKey(), storedSession(account)[sessionKey()]);
    env.page.storageEvent(sessionKey());
    assert.equal(await choice, null);
    assert.equal(env.page.events.filter((event) => event.name === "uvo:account").at(-1).detail.reason, "storage");
    assert.equal(env.page.events.filter((event) => event.name === "uvo:dataset-access").at(-1).detail.locked, true);
    assert.equal(env.client.currentToken(), account.token);
    await eventually(() => requests().some((entry) => entry.path === "account" && entry.auth === `Bearer ${account.token}`), "the refresh");

    // Clearing the storage elsewhere signs this page out too.
    env.page.window.localStorage.clear();
    env.page.storageEvent(null);
    assert.equal(env.page.events.filter((event) => event.name === "uvo:account").length, 2);
    assert.equal(env.client.accountInfo(), null);
  });
});

describe("the account dialog", () => {
  // What the user sees of the dialog, in the terms of the redraw rules.
  function look(env) {
    const el = env.ui;
    const button = (node) => ({ hidden: node.hidden, disabled: node.disabled, text: node.textContent.trim(), primary: node.classList.contains("primary") });
    return {
      title: el("account-title").textContent,
      email: el("account-email").hidden ? null : el("account-email").textContent,
      fields: !el("account-fields").hidden,
      passwordAutocomplete: el("account-password").getAttribute("autocomplete"),
      switch: button(el("account-switch")),
      googleFields: el("account-google-fields").hidden ? null : { label: el("account-google-password-label").textContent, confirmation: !el("account-google-confirmation-field").hidden },
      google: { ...button(el("account-google")), label: el("account-google").getAttribute("aria-label"), logo: !env.page.document.querySelector(".google-logo").hasAttribute("hidden") },
      close: button(el("account-close")),
      submit: button(el("account-submit")),
      connected: el("account-button").dataset.connected,
      status: el("account-connection-status").textContent,
    };
  }

  const signedOut = {
    title: "Sign in",
    email: null,
    fields: true,
    passwordAutocomplete: "current-password",
    switch: { hidden: false, disabled: false, text: "Create an account", primary: false },
    googleFields: null,
    google: { hidden: false, disabled: false, text: "Google", primary: false, label: "Sign in with Google", logo: true },
    close: { hidden: false, disabled: false, text: "Close", primary: false },
    submit: { hidden: false, disabled: false, text: "Sign in", primary: true },
    connected: "false",
    status: "Not connected",
  };

  test("redraws each state by its rules", async () => {
    const plain = seedAccount();
    const linked = seedAccount({ email: "gus@example.org", password: null, googleLinked: true });
    // The account view of a stored session, and the Google password step of a confirmed one.
    const accountView = (email, google) => ({
      title: "Account",
      email,
      fields: false,
      switch: { ...signedOut.switch, hidden: true },
      google: { ...signedOut.google, label: null, ...google },
      close: { ...signedOut.close, primary: true },
      submit: { ...signedOut.submit, text: "Sign out", primary: false },
    });
    const passwordStep = (account, email, googleFields, google) => [
      async () => {
        const env = setUp({ stored: storedSession(account) });
        await env.client.refreshAccount();
        env.ui("account-google").click();
        return env;
      },
      {
        ...accountView(email, google),
        googleFields,
        close: { ...signedOut.close, text: "Cancel", primary: true },
        submit: { ...signedOut.submit, hidden: true, text: "Sign out", primary: false },
        connected: "true",
        status: "Signed in",
      },
    ];
    const rows = [
      ["signed out", async () => setUp(), {}],
      [
        "registering",
        async () => {
          const env = setUp();
          env.ui("account-switch").click();
          return env;
        },
        {
          title: "Create an account",
          passwordAutocomplete: "new-password",
          switch: { ...signedOut.switch, text: "Back to sign in" },
          google: { ...signedOut.google, text: "Register with Google", label: null },
          submit: { ...signedOut.submit, text: "Create account" },
        },
      ],
      ["stored, not yet confirmed by the server", async () => setUp({ stored: storedSession(plain) }), accountView("ann@example.org", { text: "Link Google" })],
      [
        "signed in, then the Google password step of an account with a password",
        ...passwordStep(plain, "ann@example.org", { label: "Current password", confirmation: false }, { text: "Link Google" }),
      ],
      [
        "signed in with Google only, in the password step",
        ...passwordStep(linked, "gus@example.org", { label: "New password", confirmation: true }, { text: "Unlink Google", logo: false }),
      ],
      [
        "no server configured",
        async () => {
          const env = setUp({ endpoint: "https://accounts.invalid" });
          env.ui("account-button").click();
          return env;
        },
        { switch: { ...signedOut.switch, hidden: true }, submit: { ...signedOut.submit, disabled: true } },
      ],
    ];
    for (const [name, arrange, changes] of rows) {
      const env = await arrange();
      assert.deepEqual(look(env), { ...signedOut, ...changes }, name);
      env.page.close();
    }
    const unconfigured = setUp({ endpoint: "https://accounts.invalid" });
    unconfigured.ui("account-button").click();
    assert.equal(unconfigured.ui("account-error").textContent, "The account server address needs to be configured.");
  });

  test("opening, closing and Escape", async () => {
    const env = setUp();
    const dialog = env.ui("account-dialog");
    env.ui("account-button").click();
    assert.equal(dialog.open, true);
    env.ui("account-switch").click();
    env.ui("account-email-input").value = "typed@example.org";
    env.page.escape(dialog);
    assert.equal(dialog.open, false);
    assert.equal(env.ui("account-email-input").value, "");
    env.ui("account-button").click();
    assert.equal(env.ui("account-title").textContent, "Sign in");
    env.ui("account-close").click();
    assert.equal(dialog.open, false);
  });

  test("the access display locks the page and keeps the account dialog open while the installation is closed", () => {
    const env = setUp();
    const { document } = env.page;
    const shell = document.querySelector(".shell");
    const editor = env.ui("editor");
    const dialog = env.ui("account-dialog");
    editor.showModal();
    const rows = [
      [{ locked: true, pending: true }, { inert: true, hidden: true, closedClass: true, notice: true, editor: false, account: false, closeHidden: true }],
      [{ locked: true }, { inert: true, hidden: true, closedClass: true, notice: true, editor: false, account: true, closeHidden: true }],
      [{ locked: true, repairing: true }, { inert: true, hidden: false, closedClass: false, notice: false, editor: false, account: true, closeHidden: false }],
      [{ locked: false }, { inert: false, hidden: false, closedClass: false, notice: false, editor: false, account: true, closeHidden: false }],
    ];
    for (const [state, expected] of rows) {
      env.client.showDatasetAccess(state);
      assert.deepEqual(
        {
          inert: shell.hasAttribute("inert"),
          hidden: shell.hidden,
          closedClass: document.body.classList.contains("dataset-locked"),
          notice: !env.ui("account-access-notice").hidden,
          editor: editor.open,
          account: dialog.open,
          closeHidden: env.ui("account-close").hidden,
        },
        expected,
        JSON.stringify(state),
      );
      assert.deepEqual(env.page.events.filter((event) => event.name === "uvo:dataset-access").at(-1).detail, {
        locked: state.locked,
        hosted: false,
        pending: state.pending ?? false,
        repairing: state.repairing ?? false,
        repaired: false,
      });
    }
    assert.equal(env.ui("account-access-notice").textContent, "Sign in to open a local account dataset. Your data is still stored on this device.");
    // While closed, Escape and the close button leave the dialog open.
    env.client.showDatasetAccess({ locked: true });
    env.page.escape(dialog);
    assert.equal(dialog.open, true);
  });

  test("the language list: sorted by name, a registration choice stays local, the hook saves before the interface changes", async () => {
    const saved = [];
    let failSave = false;
    const env = setUp();
    const list = env.ui("account-language");
    const names = [...list.options].map((option) => option.textContent);
    assert.deepEqual(names, [...names].sort(new Intl.Collator("en-GB").compare));
    assert.equal(list.value, "en-GB");
    assert.equal(list.disabled, true);

    const pick = (tag) => {
      list.value = tag;
      list.dispatchEvent(new env.page.window.Event("change"));
    };
    env.ui("account-switch").click();
    assert.equal(list.disabled, false);
    pick("sv");
    assert.deepEqual([saved, env.interfaceLanguages], [[], []]);
    env.ui("account-switch").click();

    env.client.setLanguageHook(async (tag) => {
      if (failSave) throw new Error("Préférences globales invalides.");
      saved.push(tag);
    });
    pick("de");
    await eventually(() => env.interfaceLanguages.length === 1, "the language change");
    assert.deepEqual([saved, env.interfaceLanguages], [["de"], ["de"]]);

    failSave = true;
    pick("it");
    await eventually(() => env.ui("account-error").textContent !== "", "the error");
    assert.equal(env.ui("account-error").textContent, "Invalid global preferences.");
    assert.equal(list.value, "en-GB");
    assert.deepEqual(env.interfaceLanguages, ["de"]);
  });

  test("the public pages carry the interface language and open in the system browser", async () => {
    const env = setUp();
    const links = [...env.page.document.querySelectorAll("[data-account-public-page]")];
    assert.deepEqual(
      links.map((link) => link.href),
      ["https://uvo.example/uvo/privacy-policy?lang=en-GB", "https://uvo.example/uvo/delete-account?lang=en-GB"],
    );
    links[0].click();
    await eventually(() => env.opened.length === 1, "the opener");
    assert.deepEqual(env.opened, ["https://uvo.example/uvo/privacy-policy?lang=en-GB"]);
  });

  test("the crash-report checkbox follows the stored flag and the help button toggles its explanation", () => {
    const env = setUp({ stored: { "uvo-diagnostics-enabled": "0" } });
    const box = env.ui("account-diagnostics");
    const help = env.ui("account-diagnostics-help");
    assert.equal(box.checked, false);
    env.page.window.localStorage.setItem("uvo-diagnostics-enabled", "1");
    env.page.storageEvent("uvo-crash-reports-v1");
    assert.equal(box.checked, true);
    box.checked = false;
    box.dispatchEvent(new env.page.window.Event("change"));
    assert.equal(env.page.window.localStorage.getItem("uvo-diagnostics-enabled"), "0");
    help.click();
    assert.deepEqual([env.ui("account-diagnostics-explanation").hidden, help.getAttribute("aria-expanded")], [false, "true"]);
    help.click();
    assert.deepEqual([env.ui("account-diagnostics-explanation").hidden, help.getAttribute("aria-expanded")], [true, "false"]);
  });
});
