// The application service: the one object through which the page reaches its data, the account and
// Bluetooth. It opens one session per dataset the controller applies and drops whatever an older
// dataset's session still says.
import * as accountModule from "./account.js";
import { chooseAccountData } from "./account-data-dialog.js";
import { createNativeFilesStorage } from "./adapters.js";
import * as core from "./core.js";
import { messageOf } from "./data-reload.js";
import { codeError, createDatasetController } from "./dataset-controller.js";
import * as domain from "./domain/session.js";
import { translate, translateMessage } from "./i18n.js";
import { readZipSnapshot, snapshotToRecords, writeZipSnapshot } from "./snapshot-files.js";

const normalStatuses = new Set([
  "uvo-i18n:bluetoothStarting",
  "uvo-i18n:diagnostic.startingBluetoothListening",
  "uvo-i18n:diagnostic.activeBluetoothListening",
]);

// Always reached straight from the session, never forwarded.
const sessionOnly = new Set(["subscribe"]);
const unlockedRead = new Set(["load", "reload", "refreshView"]);

function blankSession() {
  return domain.createSession({
    storage: {
      load: async () => null,
      save: async () => {
        throw codeError("dataset_locked");
      },
    },
  });
}

/** The proposed file name of an export made at this instant: its UTC date. */
export function exportFileName(ms = Date.now()) {
  return `uvo-data-${new Date(ms).toISOString().slice(0, 10)}.zip`;
}

const zipFilters = () => [{ name: translate("zipArchive"), extensions: ["zip"] }];

/**
 * Builds the service with the shell's seven callbacks, in this order. `options` replaces the page's
 * collaborators (tests) and carries `onError`, where account failures go instead of the status line.
 */
export async function createAppService(onState, onStatus, onFrame, onWeighing, requestSync, onDataChanged, serialise, options = {}) {
  const {
    invoke = core.invoke,
    listen = core.listen,
    openDialog = core.openDialog,
    saveDialog = core.saveDialog,
    readFile = core.readFile,
    writeFile = core.writeFile,
    account = accountModule,
    makeController = createDatasetController,
    chooseData = chooseAccountData,
    target = globalThis.window,
    now = () => Date.now(),
    onError = (error) => onStatus(translateMessage(messageOf(error)), true),
  } = options;

  const storage = createNativeFilesStorage({ invoke, domain });
  let session = blankSession();
  let currentDetail;
  const snapshots = new Map();
  let reviewing = false;
  let declinedRevision;

  async function change(context, detail, epoch) {
    if (!detail?.repair && target) {
      const Custom = target.CustomEvent ?? CustomEvent;
      target.dispatchEvent(new Custom("uvo:dataset-reset", { detail: { datasetId: context?.datasetId, epoch } }));
    }
    currentDetail = detail;
    if (!context || context.locked) {
      session = blankSession();
      onState(await session.load());
      return;
    }
    const current = () => controller.epoch === epoch;
    const opened = storage.open({
      binding: { datasetId: context.datasetId, datasetGeneration: context.datasetGeneration },
      current,
      onState: (state, meta) => {
        if (current()) onState(state, meta);
      },
      onTransactions: () => requestSync(),
      onWeighing: () => {
        if (current()) onWeighing();
      },
    });
    session = opened;
    const state = await opened.load();
    if (current()) onState(state);
  }

  function access(state) {
    account.showDatasetAccess?.(state);
    if (!state?.locked && !state?.repaired) queueMicrotask(() => requestSync());
  }

  const controller = makeController({ backend: storage.backend, readRemote: (token) => account.readRemote(token), chooseData, change, access });

  // Stops when the dataset or the account moved while waiting.
  async function settle() {
    const token = account.currentToken();
    controller.invalidate();
    const epoch = controller.epoch;
    await controller.waitIdle();
    return { token, unchanged: () => controller.epoch === epoch && account.currentToken() === token };
  }

  account.setAccountHooks({
    beforeSignIn(info, token) {
      snapshots.set(token, { ...controller.context });
      return controller.signIn(info, token);
    },
    async beforeSignOut() {
      const { unchanged } = await settle();
      if (!unchanged()) throw codeError("dataset_changed");
      return controller.signOut();
    },
    onExpired: () => controller.expire(),
    async onCancelled(token) {
      const snapshot = snapshots.get(token);
      snapshots.delete(token);
      const { unchanged } = await settle();
      if (!unchanged()) return;
      if (snapshot) {
        const context = await storage.backend.context();
        if (!unchanged()) return;
        if (context?.activeAccountId === snapshot.activeAccountId && context?.accountModeEnabled === snapshot.accountModeEnabled) {
          await controller.refresh();
          return;
        }
      }
      await controller.signOut();
    },
  });

  const context = await controller.initialize();
  if (context?.accountModeEnabled && context?.locked) account.forgetAccountSession();

  const stored = account.storedAccountSession();
  if (stored) {
    (async () => {
      const info = await account.refreshAccount();
      const token = account.currentToken();
      if (info && token && token === stored.token) await controller.signIn(info, token);
    })().catch(onError);
  }

  target?.addEventListener("uvo:dataset-conflict", (event) => {
    const manual = event?.detail?.manual === true;
    if (reviewing || controller.locked) return;
    if (!manual && declinedRevision !== undefined && controller.revision === declinedRevision) return;
    const info = account.accountInfo();
    const token = account.currentToken();
    if (!info || !token || info.accountId !== controller.context?.activeAccountId) return;
    reviewing = true;
    (async () => {
      const switched = await controller.signIn(info, token, { forceReview: true });
      if (switched === false) declinedRevision = controller.revision;
    })()
      .catch(onError)
      .finally(() => {
        reviewing = false;
      });
  });

  target?.addEventListener("uvo:account", (event) => {
    snapshots.clear();
    currentDetail = undefined;
    if (event?.detail?.reason !== "storage") return;
    (async () => {
      controller.invalidate();
      await controller.waitIdle();
      await controller.refresh();
      const info = await account.refreshAccount();
      const again = account.storedAccountSession();
      if (info && again) await controller.signIn(info, again.token);
    })().catch(onError);
  });

  await listen("ble-frame", (line) => {
    if (typeof line !== "string" || controller.locked) return;
    onFrame(line);
    if (line.startsWith("PAYLOAD ")) return;
    let binding;
    try {
      binding = controller.capture();
    } catch {
      return;
    }
    session.ingest(line).catch((error) => {
      if (!controller.isCurrent(binding) || onDataChanged(error)) return;
      const message = messageOf(error);
      onStatus(translate("bluetoothProcessingError", { detail: translateMessage(message) }), true, message);
    });
  });
  await listen("ble-status", (payload) => {
    onStatus(translateMessage(payload), !normalStatuses.has(payload), typeof payload === "string" ? payload : String(payload));
  });
  onStatus(translate("bluetoothStarting"), false);
  invoke("start_bluetooth").catch((error) => {
    const message = messageOf(error);
    onStatus(translate("bluetoothUnavailable", { detail: translateMessage(message) }), true, message);
  });

  async function importBytes(bytes, binding) {
    if (!controller.isCurrent(binding)) return 0;
    const files = readZipSnapshot(bytes);
    if (files.length === 0) return 0;
    // A dry run first: records that the session would refuse leave the dataset untouched.
    const probe = domain.createSession({ storage: { load: async () => null, save: async () => true } });
    await probe.importLegacy(snapshotToRecords(files));
    return serialise(async () => {
      if (!controller.isCurrent(binding)) return 0;
      const bound = storage.files({ binding, current: () => controller.isCurrent(binding), onTransactions: () => requestSync() });
      const answer = await bound.importFiles(files);
      // Notifications that arrive with an archive are history, not news: no banners for them.
      if (controller.isCurrent(binding)) await session.reload({ source: "import" });
      return answer;
    });
  }

  const service = {
    native: true,
    web: false,
    get hosted() {
      return false;
    },
    get storageMode() {
      return "native-files";
    },
    get controller() {
      return controller;
    },
    get detail() {
      return currentDetail;
    },
    retryBluetooth: () => invoke("start_bluetooth"),
    /** Re-reads the dataset context and reopens its session (the generation moved under the page). */
    reopen: () => controller.refresh(),
    async prepareSync(repair = false) {
      const info = await account.refreshAccount();
      const token = account.currentToken();
      const context = controller.context;
      if (!token || controller.locked || !info || info.accountId !== context?.activeAccountId) return;
      if (context.syncReady) {
        if (repair) await controller.signIn(info, token, { repair: true });
        return;
      }
      await controller.signIn(info, token);
    },
    getSyncContext() {
      const token = account.currentToken();
      const context = controller.context;
      if (!token || controller.locked || !context?.syncReady || context.activeAccountId !== account.currentAccountId()) return undefined;
      const binding = { ...controller.capture(), datasetGeneration: context.datasetGeneration, token };
      const current = () => controller.isCurrent(binding);
      const files = storage.files({ binding, current, onTransactions: () => requestSync() });
      const bound = session;
      return {
        ...binding,
        pendingTransactions: () => files.pendingTransactions(),
        archiveTransactions: (names) => files.archiveTransactions(names),
        integrateTransactions: (list) =>
          serialise(async () => {
            if (!current()) return [];
            const answer = await files.integrateTransactions(list);
            if (current()) {
              if (answer?.state) onState(answer.state, { source: "sync" });
              else await bound.reload({ source: "sync" });
            }
            return answer?.uuids ?? answer;
          }),
        revision: controller.revision,
        clearRevision: () => controller.clearRevision(binding),
        isCurrent: () => current() && account.currentToken() === token && controller.context?.activeAccountId === account.currentAccountId(),
      };
    },
    async importLegacy(file) {
      const binding = controller.capture();
      const bytes = new Uint8Array(await file.arrayBuffer());
      return importBytes(bytes, binding);
    },
    async pickLegacy() {
      const binding = controller.capture();
      const path = await openDialog({ title: translate("importAZipArchive"), multiple: false, filters: zipFilters() });
      if (!path || !controller.isCurrent(binding)) return undefined;
      return importBytes(await readFile(path), binding);
    },
    async exportData() {
      const binding = controller.capture();
      const path = await saveDialog({ title: translate("exportZip"), defaultPath: exportFileName(now()), filters: zipFilters() });
      if (!path || !controller.isCurrent(binding)) return false;
      const files = await session.exportFiles();
      if (!controller.isCurrent(binding)) return false;
      await writeFile(path, writeZipSnapshot(files));
      return true;
    },
  };

  // Asynchronous, so a call made while a dataset transition holds the controller fails as a
  // rejected promise and reaches the caller's catch, never as a throw at the call.
  for (const name of Object.keys(blankSession())) {
    if (sessionOnly.has(name) || typeof service[name] !== "undefined") continue;
    service[name] = async (...args) => {
      if (!(controller.locked && unlockedRead.has(name))) controller.capture();
      return session[name](...args);
    };
  }
  return service;
}
