// The dataset storage of the desktop program: the native dataset commands, and the session
// storage bound to one open dataset, which sends that dataset's binding with every command.
//
// Exports:
//   createNativeFilesStorage({invoke, domain}) → {kind: "native-files", backend, files, synchronizes,
//     remote, open}
//     backend: context(), prepare(accountId), activate(accountId, mode, files, token, syncReady,
//       revision), confirmSync(accountId, generation), logout()
//     files({binding, current, onTransactions}) → a session storage bound to one dataset
//     open({binding, current, onState, onWeighing, onTransactions}) → a session on that binding
import { invoke as coreInvoke } from "./core.js";
import { sessionChanges } from "./domain/session-changes.js";
import { datasetChangedError } from "./format.js";

// Members whose value is undefined are not sent at all.
function defined(args) {
  return Object.fromEntries(Object.entries(args).filter(([, value]) => value !== undefined));
}

/**
 * `invoke` sends a command to the native side; `domain` supplies `createSession`.
 * Answers the storage: `backend` (dataset selection), `files` (a session storage bound to one
 * dataset) and `open` (a session on one binding).
 */
export function createNativeFilesStorage({ invoke = coreInvoke, domain } = {}) {
  const backend = {
    context: () => invoke("get_dataset_context"),
    prepare: (accountId) => invoke("prepare_account_dataset", { accountId }),
    activate: (accountId, mode, files, token, syncReady, revision) =>
      invoke("activate_account_dataset", defined({ accountId, mode, remoteFiles: files, syncReady, syncRevision: revision })),
    confirmSync: (accountId, generation) =>
      invoke("confirm_dataset_sync", { accountId, datasetId: accountId, datasetGeneration: generation }),
    logout: () => invoke("logout_dataset"),
  };

  function files({ binding, current = () => true, onTransactions } = {}) {
    const send = async (command, args = {}) => {
      if (!current()) throw datasetChangedError();
      return invoke(command, { ...args, datasetId: binding?.datasetId, datasetGeneration: binding?.datasetGeneration });
    };
    return {
      load: () => send("load_session"),
      async save(session, previous) {
        // Only what changed travels: the cost does not grow with the history.
        const recorded = await send("save_session", { changes: sessionChanges(session, previous) });
        if (recorded === true) onTransactions?.();
        return recorded;
      },
      exportFiles: () => send("export_files"),
      async importFiles(list) {
        const answer = await send("import_files", { files: list });
        if (answer) onTransactions?.();
        return answer;
      },
      pendingTransactions: () => send("pending_transactions"),
      archiveTransactions: (names) => send("archive_transactions", { names }),
      integrateTransactions: (transactions) => send("integrate_transactions", { transactions }),
    };
  }

  function open({ binding, current, onState, onWeighing, onTransactions } = {}) {
    const storage = files({ binding, current, onTransactions });
    const session = domain.createSession({ storage, onWeighing });
    if (onState) session.subscribe(onState);
    return {
      ...session,
      exportFiles: () => storage.exportFiles(),
      // The reload hands the imported state to the subscribers, `onState` among them.
      async importFiles(list) {
        const answer = await storage.importFiles(list);
        await session.reload();
        return answer;
      },
    };
  }

  return { kind: "native-files", backend, files, synchronizes: true, remote: false, open };
}
