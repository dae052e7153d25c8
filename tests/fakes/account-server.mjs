// A stand-in for the account server: a real HTTP server on 127.0.0.1 that keeps everything in
// memory and logs every request, for the page's tests and the browser tests.
//
// In process:   const server = await startAccountServer({ port: 0 });  ...  await server.close();
//               server.origin, server.port, and server.control with one function per control below:
//               reset(), log(), clearLog(), script(body), completeGoogle(body), expire(body),
//               seed(body), pageSize(body), shuffle(body).
// Standalone:   node tests/fakes/account-server.mjs [--port N]
//               prints "listening on http://127.0.0.1:PORT" and serves until killed.
//
// API under /v1/ (JSON bodies; errors are {"error": code}; bearer tokens "Authorization: Bearer T"):
//   OPTIONS /v1/*                    204; Access-Control-Allow-Origin echoes an Origin of the form
//                                    http://127.0.0.1[:port] or uvo://localhost (never -Allow-Credentials)
//   POST   accounts                  {email, password, locale?} → 201 {accountId, email}
//                                    | 409 account_exists | 400 invalid_credentials_format
//   POST   device-tokens             {email, password, deviceId} → 201 {token, accountId, email,
//                                    hasPassword, googleLinked, locale}; one token per device (a new
//                                    sign-in of the same device revokes its previous token); sets a
//                                    cookie that a client must never send back | 401 invalid_credentials
//   DELETE device-tokens             204 | 401 invalid_token
//   GET    account                   the account description | 401 invalid_token | 401 token_expired
//   POST   google/start              {action, interfaceLocale, deviceId?, locale?, password?}
//                                    → {state, secret, url} (url on https://accounts.google.com/o/oauth2/v2/auth)
//   POST   google/finish             {state, secret} → {pending: true} until /__control/google/complete,
//                                    then the result once; 410 google_attempt_expired 300 s after start
//   POST   google/unlink             {password} → the new description (a password-less account takes the
//                                    password as its new one) | 401 invalid_credentials
//   GET    dataset                   {accountId, files, summary, revision}; revision = SHA-256 hex of the
//                                    files (sorted by path, as JSON)
//   POST   transactions              NDJSON lines (415 unless Content-Type application/x-ndjson); a stale
//                                    If-Match → 412 {"error":"dataset_changed"}; a known uuid is accepted
//                                    again but stored and queued once; new ones are applied to the files
//                                    and queued to every other token of the account → 200 {uuids}
//   GET    transactions/pending[?after=CURSOR]   this token's queue in pages → {transactions, next}
//   POST   transactions/acknowledge  {uuids} → 204 (drops them from this token's queue)
//   POST   crash-reports             a JSON object → 202 | 400 | 401 (a bearer token that is not valid)
//
// Control, outside /v1/ (POST with a JSON body unless said otherwise; answers JSON):
//   /__control/reset                 forget accounts, tokens, queues, scripts, the log and the settings
//   /__control/log                   GET: every request under /v1/ so far (CORS preflights aside),
//                                    oldest first: {method, path, query, headers (lower-case names),
//                                    body (text)};
//                                    DELETE: empties the log
//   /__control/script                {responses: [{status, body, headers, delay, method?, path?}]}:
//                                    the next requests under /v1/ (of that method and path, when given)
//                                    get these answers in order, after `delay` ms; a body that is not a
//                                    text is sent as JSON; the request is logged but not served
//   /__control/google/complete       {state?, email, googleLocale?, error?}: completes the Google attempt
//                                    (the latest when no state is given) as that Google account, or with
//                                    the error code given
//   /__control/expire                {token?, googleState?}: the token (every token when none is given)
//                                    answers token_expired from now on; or the Google attempt answers 410
//   /__control/seed                  {accounts: [{email, password? (none: Google only), locale?, googleLinked?, googleEmail?,
//                                    files?, summary?, devices?: [deviceId...]}]} → {accounts: [{accountId,
//                                    email, tokens: {deviceId: token}}]}
//   /__control/page-size             {size}: transactions per pending page (100 at start)
//   /__control/shuffle               {seed} to hand each pending page out in a shuffled order, {} to stop
import { createHash, randomBytes, randomUUID } from "node:crypto";
import { createServer } from "node:http";
import { pathToFileURL } from "node:url";

const googleAuthorization = "https://accounts.google.com/o/oauth2/v2/auth";
const googleLifetimeMs = 300_000;
const allowedOrigin = /^(?:http:\/\/127\.0\.0\.1(?::\d{1,5})?|uvo:\/\/localhost)$/;
const emailPattern = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

const hex = (bytes) => randomBytes(bytes).toString("hex");
const newToken = () => `${hex(16)}.${hex(32)}`;

// The data folder's JSON form: two-space indent, keys sorted, final line feed.
function sortedJson(value) {
  const sort = (v) =>
    Array.isArray(v)
      ? v.map(sort)
      : v !== null && typeof v === "object"
        ? Object.fromEntries(Object.keys(v).sort().map((key) => [key, sort(v[key])]))
        : v;
  return `${JSON.stringify(sort(value), null, 2)}\n`;
}

function sortedFiles(files) {
  return [...files.entries()].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)).map(([path, contents]) => ({ path, contents }));
}

function revisionOf(files) {
  return createHash("sha256").update(JSON.stringify(sortedFiles(files))).digest("hex");
}

// The weigh-ins of a dataset: one per distinct uuid (else per file) under measures/.
function summaryOf(files) {
  const seen = new Set();
  let from = null;
  let to = null;
  for (const [path, contents] of files) {
    if (!path.startsWith("measures/")) continue;
    let record;
    try {
      record = JSON.parse(contents);
    } catch {
      continue;
    }
    seen.add(typeof record?.uuid === "string" ? record.uuid : path);
    const time = Date.parse(record?.receivedAt);
    if (Number.isNaN(time)) continue;
    const iso = new Date(time).toISOString();
    if (from === null || iso < from) from = iso;
    if (to === null || iso > to) to = iso;
  }
  return { count: seen.size, from, to, hasData: seen.size > 0 };
}

// A small seeded generator, so a shuffled order can be replayed.
function shuffled(list, seed) {
  let state = seed >>> 0 || 1;
  const next = () => {
    state ^= state << 13;
    state ^= state >>> 17;
    state ^= state << 5;
    return (state >>> 0) / 2 ** 32;
  };
  const copy = [...list];
  for (let i = copy.length - 1; i > 0; i -= 1) {
    const j = Math.floor(next() * (i + 1));
    [copy[i], copy[j]] = [copy[j], copy[i]];
  }
  return copy;
}

class Reply {
  constructor(status, body, headers = {}) {
    Object.assign(this, { status, body, headers });
  }
}
const reply = (status, body, headers) => new Reply(status, body, headers);
const failure = (status, error) => reply(status, { error });

function freshState() {
  return {
    accounts: new Map(), // accountId → account
    tokens: new Map(), // token → {accountId, deviceId, expired}
    google: new Map(), // state → attempt
    log: [],
    scripts: [],
    pageSize: 100,
    shuffleSeed: null,
  };
}

export async function startAccountServer({ port = 0 } = {}) {
  let state = freshState();
  const now = () => Date.now();

  function makeAccount({ email, password = null, locale, googleLinked = false, googleEmail, googleLocale, files = [], summary }) {
    const account = {
      accountId: randomUUID(),
      email,
      password,
      locale: locale ?? null,
      googleLinked,
      googleEmail: googleLinked ? (googleEmail ?? email) : null,
      googleLocale: googleLocale ?? null,
      files: new Map(files.map((file) => [file.path, file.contents])),
      summary: summary ?? null,
      transactions: new Map(), // uuid → record
    };
    state.accounts.set(account.accountId, account);
    return account;
  }

  const byEmail = (email) => [...state.accounts.values()].find((account) => account.email === email);
  const byGoogle = (email) => [...state.accounts.values()].find((account) => account.googleLinked && account.googleEmail === email);

  function describe(account) {
    const description = {
      accountId: account.accountId,
      email: account.email,
      hasPassword: account.password !== null,
      googleLinked: account.googleLinked,
    };
    if (account.locale) description.locale = account.locale;
    if (account.googleLocale) description.googleLocale = account.googleLocale;
    return description;
  }

  // One token per device: a new one for the same device revokes the old.
  function issueToken(account, deviceId) {
    for (const [token, entry] of state.tokens) {
      if (entry.accountId === account.accountId && entry.deviceId === deviceId) state.tokens.delete(token);
    }
    const token = newToken();
    state.tokens.set(token, { accountId: account.accountId, deviceId, expired: false, queue: [] });
    return token;
  }

  function authenticate(request) {
    const match = /^Bearer (\S+)$/.exec(request.headers.authorization ?? "");
    const entry = match ? state.tokens.get(match[1]) : undefined;
    if (!entry) return { error: failure(401, "invalid_token") };
    if (entry.expired) return { error: failure(401, "token_expired") };
    return { token: match[1], entry, account: state.accounts.get(entry.accountId) };
  }

  function parseJson(text) {
    try {
      return JSON.parse(text);
    } catch {
      return undefined;
    }
  }

  const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);

  function applyTransaction(account, record) {
    const operations = record.type === "batch" ? (Array.isArray(record.data) ? record.data : []) : [{ ...record.data, type: record.type }];
    for (const operation of operations) {
      if (typeof operation?.path !== "string") continue;
      if (operation.type === "delete") account.files.delete(operation.path);
      else if ((operation.type === "create" || operation.type === "update") && isObject(operation.value)) {
        account.files.set(operation.path, sortedJson(operation.value));
      }
    }
  }

  function datasetOf(account) {
    return {
      accountId: account.accountId,
      files: sortedFiles(account.files),
      summary: account.summary ?? summaryOf(account.files),
      revision: revisionOf(account.files),
    };
  }

  const routes = {
    "POST accounts"(request, body) {
      const { email, password, locale } = body ?? {};
      if (typeof email !== "string" || !emailPattern.test(email) || typeof password !== "string" || password.length < 8) {
        return failure(400, "invalid_credentials_format");
      }
      if (byEmail(email)) return failure(409, "account_exists");
      const account = makeAccount({ email, password, locale: typeof locale === "string" ? locale : undefined });
      return reply(201, { accountId: account.accountId, email });
    },
    "POST device-tokens"(request, body) {
      const { email, password, deviceId } = body ?? {};
      if (typeof email !== "string" || typeof password !== "string" || typeof deviceId !== "string") {
        return failure(400, "invalid_credentials_format");
      }
      const account = byEmail(email);
      if (!account || account.password === null || account.password !== password) return failure(401, "invalid_credentials");
      const token = issueToken(account, deviceId);
      return reply(201, { token, ...describe(account) }, {
        "Set-Cookie": `uvo_session=${hex(8)}; Path=/; HttpOnly; SameSite=Lax`,
      });
    },
    "DELETE device-tokens"(request) {
      const match = /^Bearer (\S+)$/.exec(request.headers.authorization ?? "");
      if (!match || !state.tokens.delete(match[1])) return failure(401, "invalid_token");
      return reply(204);
    },
    "GET account"(request) {
      const auth = authenticate(request);
      return auth.error ?? reply(200, describe(auth.account));
    },
    "POST google/start"(request, body) {
      const { action, deviceId, locale, password } = body ?? {};
      let accountId = null;
      if (action === "link") {
        const auth = authenticate(request);
        if (auth.error) return auth.error;
        if (auth.account.password !== null && auth.account.password !== password) return failure(401, "invalid_credentials");
        accountId = auth.account.accountId;
      } else if (action !== "login" && action !== "register") {
        return failure(400, "google_failed");
      }
      const attempt = {
        state: hex(16),
        secret: hex(32),
        action,
        deviceId: typeof deviceId === "string" ? deviceId : null,
        locale: typeof locale === "string" ? locale : null,
        accountId,
        startedAt: now(),
        expired: false,
        outcome: null,
      };
      state.google.set(attempt.state, attempt);
      const url = `${googleAuthorization}?client_id=uvo-test&response_type=code&scope=openid%20email&state=${attempt.state}`;
      return reply(200, { state: attempt.state, secret: attempt.secret, url });
    },
    "POST google/finish"(request, body) {
      const attempt = state.google.get(body?.state);
      if (!attempt || attempt.secret !== body?.secret) return failure(400, "google_failed");
      if (attempt.expired || now() - attempt.startedAt >= googleLifetimeMs) return failure(410, "google_attempt_expired");
      if (!attempt.outcome) return reply(200, { pending: true });
      state.google.delete(attempt.state);
      return attempt.outcome;
    },
    "POST google/unlink"(request, body) {
      const auth = authenticate(request);
      if (auth.error) return auth.error;
      const { account } = auth;
      if (typeof body?.password !== "string" || body.password === "") return failure(401, "invalid_credentials");
      if (account.password === null) account.password = body.password;
      else if (account.password !== body.password) return failure(401, "invalid_credentials");
      if (!account.googleLinked) return failure(409, "google_not_linked");
      account.googleLinked = false;
      account.googleEmail = null;
      return reply(200, describe(account));
    },
    "GET dataset"(request) {
      const auth = authenticate(request);
      return auth.error ?? reply(200, datasetOf(auth.account));
    },
    "POST transactions"(request, body, text) {
      const auth = authenticate(request);
      if (auth.error) return auth.error;
      if (!/^application\/x-ndjson(?:;|$)/.test(request.headers["content-type"] ?? "")) return failure(415, "unsupported_media_type");
      const { account, token } = auth;
      const expected = request.headers["if-match"];
      if (expected !== undefined && expected !== revisionOf(account.files)) return failure(412, "dataset_changed");
      const uuids = [];
      for (const line of text.split("\n")) {
        if (line.trim() === "") continue;
        const record = parseJson(line);
        if (!isObject(record) || typeof record.uuid !== "string") return failure(400, "invalid_transaction");
        uuids.push(record.uuid);
        if (account.transactions.has(record.uuid)) continue;
        account.transactions.set(record.uuid, record);
        applyTransaction(account, record);
        for (const [other, entry] of state.tokens) {
          if (other !== token && entry.accountId === account.accountId) entry.queue.push(record);
        }
      }
      account.summary = null;
      return reply(200, { uuids });
    },
    "GET transactions/pending"(request, body, text, query) {
      const auth = authenticate(request);
      if (auth.error) return auth.error;
      const queue = auth.entry.queue;
      const after = query.get("after");
      let start = 0;
      if (after !== null) {
        const at = queue.findIndex((record) => record.uuid === after);
        start = at < 0 ? 0 : at + 1;
      }
      let page = queue.slice(start, start + state.pageSize);
      const next = start + page.length < queue.length ? page.at(-1).uuid : null;
      if (state.shuffleSeed !== null) page = shuffled(page, state.shuffleSeed);
      return reply(200, { transactions: page, next });
    },
    "POST transactions/acknowledge"(request, body) {
      const auth = authenticate(request);
      if (auth.error) return auth.error;
      const acknowledged = new Set(Array.isArray(body?.uuids) ? body.uuids : []);
      auth.entry.queue = auth.entry.queue.filter((record) => !acknowledged.has(record.uuid));
      return reply(204);
    },
    "POST crash-reports"(request, body) {
      if (request.headers.authorization !== undefined) {
        const auth = authenticate(request);
        if (auth.error) return failure(401, "invalid_token");
      }
      if (!isObject(body)) return failure(400, "invalid_report");
      return reply(202, { accepted: true });
    },
  };

  const control = {
    reset() {
      state = freshState();
      return {};
    },
    log() {
      return state.log;
    },
    clearLog() {
      state.log = [];
      return {};
    },
    script({ responses = [] } = {}) {
      state.scripts.push(...responses);
      return { queued: state.scripts.length };
    },
    completeGoogle({ state: key, email, googleLocale, error } = {}) {
      const attempt = key ? state.google.get(key) : [...state.google.values()].at(-1);
      if (!attempt) return { error: "no_attempt" };
      if (error) {
        attempt.outcome = failure(error === "google_attempt_expired" ? 410 : 400, error);
        return {};
      }
      if (attempt.action === "link") {
        const account = state.accounts.get(attempt.accountId);
        if (byGoogle(email) && byGoogle(email) !== account) {
          attempt.outcome = failure(409, "google_conflict");
          return {};
        }
        account.googleLinked = true;
        account.googleEmail = email;
        if (googleLocale) account.googleLocale = googleLocale;
        attempt.outcome = reply(200, describe(account));
        return {};
      }
      let account = byGoogle(email);
      if (!account && attempt.action === "register") {
        if (byEmail(email)) {
          attempt.outcome = failure(409, "account_exists");
          return {};
        }
        account = makeAccount({ email, locale: attempt.locale ?? undefined, googleLinked: true, googleEmail: email, googleLocale });
      }
      if (!account) {
        attempt.outcome = failure(404, "google_not_linked");
        return {};
      }
      if (googleLocale) account.googleLocale = googleLocale;
      const token = issueToken(account, attempt.deviceId);
      attempt.outcome = reply(200, { token, ...describe(account) });
      return {};
    },
    expire({ token, googleState } = {}) {
      if (googleState !== undefined) {
        const attempt = state.google.get(googleState);
        if (attempt) attempt.expired = true;
        return {};
      }
      for (const [key, entry] of state.tokens) if (token === undefined || key === token) entry.expired = true;
      return {};
    },
    seed({ accounts = [] } = {}) {
      return {
        accounts: accounts.map((given) => {
          const account = makeAccount(given);
          const tokens = {};
          for (const deviceId of given.devices ?? []) tokens[deviceId] = issueToken(account, deviceId);
          return { accountId: account.accountId, email: account.email, tokens };
        }),
      };
    },
    pageSize({ size } = {}) {
      if (Number.isSafeInteger(size) && size > 0) state.pageSize = size;
      return { size: state.pageSize };
    },
    shuffle({ seed } = {}) {
      state.shuffleSeed = Number.isSafeInteger(seed) ? seed : null;
      return { seed: state.shuffleSeed };
    },
  };

  const controlRoutes = {
    "POST reset": control.reset,
    "GET log": control.log,
    "DELETE log": control.clearLog,
    "POST script": control.script,
    "POST google/complete": control.completeGoogle,
    "POST expire": control.expire,
    "POST seed": control.seed,
    "POST page-size": control.pageSize,
    "POST shuffle": control.shuffle,
  };

  function corsHeaders(request) {
    const origin = request.headers.origin;
    if (origin === undefined || !allowedOrigin.test(origin)) return {};
    return { "Access-Control-Allow-Origin": origin, Vary: "Origin" };
  }

  function send(response, { status, body, headers = {} }, extra = {}) {
    const text = body === undefined ? "" : typeof body === "string" ? body : JSON.stringify(body);
    const type = body === undefined || typeof body === "string" ? {} : { "Content-Type": "application/json" };
    response.writeHead(status, { ...type, ...extra, ...headers });
    response.end(status === 204 ? undefined : text);
  }

  const pendingTimers = new Set();
  const delayed = (ms) =>
    new Promise((resolve) => {
      const timer = setTimeout(() => {
        pendingTimers.delete(timer);
        resolve();
      }, ms);
      pendingTimers.add(timer);
    });

  async function handle(request, response, text) {
    const url = new URL(request.url, "http://127.0.0.1");
    if (url.pathname.startsWith("/__control/")) {
      const route = controlRoutes[`${request.method} ${url.pathname.slice("/__control/".length)}`];
      if (!route) return send(response, failure(404, "unknown_control"));
      return send(response, reply(200, route(parseJson(text) ?? {})));
    }
    if (!url.pathname.startsWith("/v1/")) return send(response, failure(404, "not_found"));
    const cors = corsHeaders(request);
    if (request.method === "OPTIONS") {
      return send(response, reply(204), {
        ...cors,
        "Access-Control-Allow-Methods": "GET, POST, DELETE",
        "Access-Control-Allow-Headers": "Authorization, Content-Type, If-Match",
        "Access-Control-Max-Age": "600",
      });
    }
    const path = url.pathname.slice("/v1/".length);
    state.log.push({ method: request.method, path, query: url.search, headers: { ...request.headers }, body: text });
    const scripted = state.scripts.findIndex(
      (entry) => (entry.method === undefined || entry.method === request.method) && (entry.path === undefined || entry.path === path),
    );
    if (scripted >= 0) {
      const [entry] = state.scripts.splice(scripted, 1);
      if (entry.delay) await delayed(entry.delay);
      if (response.destroyed) return;
      return send(response, reply(entry.status ?? 200, entry.body, entry.headers), cors);
    }
    const route = routes[`${request.method} ${path}`];
    if (!route) return send(response, failure(404, "not_found"), cors);
    const contentType = request.headers["content-type"] ?? "";
    const body = contentType.startsWith("application/json") ? parseJson(text) : undefined;
    send(response, route(request, body, text, url.searchParams), cors);
  }

  const server = createServer((request, response) => {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", () => {
      handle(request, response, Buffer.concat(chunks).toString("utf8")).catch((error) => {
        if (!response.headersSent) send(response, failure(500, "server_fault"));
        console.error(error);
      });
    });
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", resolve);
  });
  const actualPort = server.address().port;

  return {
    port: actualPort,
    origin: `http://127.0.0.1:${actualPort}`,
    control,
    close() {
      for (const timer of pendingTimers) clearTimeout(timer);
      pendingTimers.clear();
      server.closeAllConnections();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const at = process.argv.indexOf("--port");
  const port = at >= 0 ? Number(process.argv[at + 1]) : 0;
  if (!Number.isInteger(port) || port < 0 || port > 65535) {
    console.error("usage: account-server.mjs [--port N]");
    process.exit(2);
  }
  const server = await startAccountServer({ port });
  console.log(`listening on ${server.origin}`);
  const stop = () => server.close().then(() => process.exit(0));
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}
