// The page's hold on the open dataset: the current dataset context, an epoch for every opened
// dataset, the bindings that dataset actions capture and check, and the switches between the local
// dataset and an account's dataset (sign-in with its choice of activation mode, sign-out, refresh).
//
// Exports:
//   createDatasetController({backend, readRemote, chooseData, change, access}) → controller
//     backend     the `backend` of createNativeFilesStorage (adapters.js)
//     readRemote  (token) → Promise<ServerDataset>        (account.js `readRemote`)
//     chooseData  (local, remote) → Promise<"merge" | "remote" | null>   (chooseAccountData)
//     change      (context, detail, epoch) → Promise     applies a context in the page
//     access      (state) → void                          every access announcement
//   controller: context, epoch, locked, revision (getters); capture(), isCurrent(binding),
//     invalidate(), waitIdle(), initialize(), signIn(info, token, {forceReview, repair}),
//     signOut(), expire(), refresh(), clearRevision(binding)
//   codeError(code) → an Error whose message and `code` are both the code.

const accountIdPattern = /^[0-9a-f]{8}(?:-[0-9a-f]{4}){3}-[0-9a-f]{12}$/i;

export function codeError(code) {
  const error = new Error(code);
  error.code = code;
  return error;
}

const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const isDataFile = (file) => isObject(file) && typeof file.path === "string" && typeof file.contents === "string";

function hasData(summary) {
  if (summary?.hasData !== undefined) return summary.hasData === true;
  return typeof summary?.count === "number" && summary.count > 0;
}

// The server's copy must be usable as it stands: the native side would otherwise meet files it
// cannot write, and the choice dialog a summary it cannot read.
function checkServerDataset(dataset, accountId) {
  if (!isObject(dataset) || dataset.accountId !== accountId) throw codeError("invalid_dataset");
  if (!Array.isArray(dataset.files) || !dataset.files.every(isDataFile)) throw codeError("invalid_dataset");
  if (!isObject(dataset.summary)) throw codeError("invalid_dataset");
  return dataset;
}

export function createDatasetController({ backend, readRemote, chooseData, change, access }) {
  let context = null;
  let epoch = 0;
  let transitions = 0;
  let repairing = false;
  let revision;
  let stale = false;
  let invalidations = 0;
  let idle = Promise.resolve();
  let settleIdle = () => {};

  const isLocked = () => !context || context.locked === true || transitions > 0 || stale;

  function announce(repaired = false) {
    access({ locked: isLocked(), hosted: false, pending: transitions > 0, repairing, repaired });
  }

  function begin() {
    if (transitions === 0) idle = new Promise((resolve) => (settleIdle = resolve));
    transitions += 1;
    announce();
  }

  function end() {
    const repaired = repairing;
    transitions -= 1;
    if (transitions > 0) return;
    repairing = false;
    settleIdle();
    announce(repaired);
  }

  async function apply(next, detail) {
    context = next;
    epoch += 1;
    const mine = epoch;
    try {
      await change(next, detail, mine);
    } catch (error) {
      stale = true;
      throw error;
    }
    if (epoch === mine) stale = false;
  }

  function capture() {
    if (isLocked()) throw codeError("dataset_locked");
    return { datasetId: context.datasetId, datasetGeneration: context.datasetGeneration, epoch };
  }

  function isCurrent(binding) {
    return !isLocked() && binding?.epoch === epoch && binding?.datasetId === context.datasetId;
  }

  async function signIn(info, token, { forceReview = false, repair = false } = {}) {
    const accountId = info?.accountId;
    if (typeof accountId !== "string" || !accountIdPattern.test(accountId)) throw codeError("invalid_account_id");
    if (transitions > 0) throw codeError("dataset_transition");
    const seen = invalidations;
    const moved = () => invalidations !== seen;
    repairing = repair && context?.activeAccountId === accountId && context?.syncReady === true;
    begin();
    try {
      if (moved()) return false;
      const prepared = await backend.prepare(accountId);
      let mode = prepared.accountExists ? (repair ? "merge" : "existing") : "attach";
      let files;
      let serverRevision;
      const readServer = prepared.syncReady !== true || forceReview || repair;
      if (readServer) {
        const server = checkServerDataset(await readRemote(token), accountId);
        const device = prepared.accountExists ? prepared.accountSummary : prepared.localSummary;
        const deviceHasData = hasData(device);
        if (hasData(server.summary)) {
          if (!deviceHasData) mode = repair ? "merge" : "remote";
          else if (repair) mode = "merge";
          else {
            const choice = await chooseData(device, server.summary);
            if (choice !== "merge" && choice !== "remote") return false;
            mode = choice;
          }
        } else if (server.files.length > 0 && !prepared.accountExists) {
          mode = "merge";
        }
        if (mode === "merge" || mode === "remote") files = server.files;
        serverRevision = server.revision;
      }
      if (moved()) return false;
      const activated = await backend.activate(accountId, mode, files, token, readServer ? true : undefined, serverRevision);
      if (moved()) return false;
      revision = activated?.syncRevision ?? serverRevision;
      await apply(activated, { info, token, repair: repairing });
      if (moved()) {
        stale = true;
        return false;
      }
      return true;
    } finally {
      end();
    }
  }

  return {
    get context() {
      return context;
    },
    get epoch() {
      return epoch;
    },
    get locked() {
      return isLocked();
    },
    get revision() {
      return revision;
    },
    capture,
    isCurrent,
    invalidate() {
      invalidations += 1;
      epoch += 1;
      stale = true;
      access({ locked: true, hosted: false, pending: true, repairing: false });
    },
    waitIdle: () => idle,
    async initialize() {
      const next = await backend.context();
      revision = next?.syncRevision;
      await apply(next);
      announce();
      return next;
    },
    signIn,
    async signOut() {
      if (transitions > 0) throw codeError("dataset_transition");
      begin();
      try {
        revision = undefined;
        await apply(await backend.logout());
      } finally {
        end();
      }
    },
    // An expired account session leaves its dataset open here: the account module forgets the session.
    async expire() {},
    async refresh() {
      begin();
      try {
        const next = await backend.context();
        revision = next?.syncRevision;
        await apply(next);
      } finally {
        end();
      }
    },
    async clearRevision(binding) {
      if (revision === undefined) return;
      if (binding !== undefined && !isCurrent(binding)) return;
      const captured = capture();
      await backend.confirmSync(context.activeAccountId, captured.datasetGeneration);
      if (!isCurrent(captured)) return;
      revision = undefined;
      const { syncRevision, ...rest } = context;
      context = rest;
    },
  };
}
