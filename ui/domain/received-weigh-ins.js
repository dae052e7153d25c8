// @ts-check
// Received weigh-ins and devices: the acquisition of readings from frame lines, pending weigh-ins
// and their notifications, and the registration of scales.
import { historyRecord } from "../shared/history.js";
import { loadMacManufacturer } from "../shared/mac-manufacturer.js";
import { isoTime } from "../shared/record-version.js";
import { canonicalAddress } from "../shared/scales/adapter.js";
import { createAcquisition } from "./acquisition.js";
import { ADDRESS, applyObservation, enrollmentRequest, findDevice } from "./devices.js";
import { mapList, measurementSlot, uuid } from "./identities.js";
import { isPendingNotification, makeNotification, updatePendingNotification } from "./notifications.js";
import { appendRecords, findProfile, matchWeight, profileFields } from "./records.js";
import { refuse, without } from "./session-shape.js";

const text = {
  chooseProfile: "uvo-i18n:chooseWeighInProfile",
  registerScale: "uvo-i18n:registerScaleForWeighIn",
  recorded: "uvo-i18n:diagnostic.weighInRecorded",
  alreadyRecorded: "uvo-i18n:diagnostic.weighInAlreadyRecorded",
  discarded: "uvo-i18n:weighInDiscarded",
  waitingForScale: "uvo-i18n:waitingForScale · ",
};

/** @typedef {import("./session-types.js").Session} Session */
/** @typedef {import("./session-types.js").ScaleReading} ScaleReading */

const messageOf = (error) => (error instanceof Error ? error.message : String(error));

/**
 * The received weigh-ins of a session, over its mutation steps: `steps.current()` is the session
 * as stored. Holds the acquisition, the registration under way and the last acquisition error.
 */
export function createReceivedWeighIns({ steps, weighIns, waitMs, dedupMs, onWeighing }) {
  const { enqueue, mutate, operate, notify, viewState } = steps;
  let enrollment = null;
  let acquisitionError = null;

  const acquisition = createAcquisition({
    waitMs,
    dedupMs,
    onWeighing,
    bluetoothFor: (address) => findDevice(steps.current(), address)?.bluetooth,
    settle,
    fail(error) {
      acquisitionError = messageOf(error);
      notify();
    },
  });

  // The weigh-in already recorded in the slot that one of this profile (or of nobody) at this instant takes.
  function recordedInSlot(session, profile, receivedAt) {
    const slot = measurementSlot({ profile: { uuid: profile?.uuid ?? null, name: profile?.name ?? null }, receivedAt }, session.profiles);
    return weighIns.bySlot(session, slot);
  }

  /**
   * Records the reading as a weigh-in of the profile (null: of nobody), unless that slot already
   * holds one; the pending notification, when given, says how it ended.
   * @param {Session} session
   * @param {ScaleReading} reading
   * @param {object | null | undefined} profile
   * @param {object | null | undefined} device
   * @param {string} [pendingId]
   */
  function addWeighIn(session, reading, profile, device, pendingId) {
    const existing = recordedInSlot(session, profile, reading.receivedAt);
    const record = existing ?? historyRecord(reading, profile ?? null, device ?? null);
    if (pendingId !== undefined) {
      const notification = session.notifications.find(isPendingNotification(pendingId));
      if (notification) {
        const fields = {
          reason: null,
          text: existing ? text.alreadyRecorded : text.recorded,
          measurementUuid: record.uuid ?? null,
          profileUuid: record.profile?.uuid ?? null,
          deviceUuid: record.device?.uuid ?? null,
        };
        if (notification.replaying) Object.assign(fields, { replaying: false, restoredAt: isoTime(Date.now()) });
        updatePendingNotification(session, pendingId, fields);
      }
    }
    if (existing) return;
    session.measurements = appendRecords(session.measurements, [record]);
    makeNotification(session, { type: "measurement", action: "saved", record });
    session.selectedProfile = profile?.name ?? null;
  }

  /**
   * A received reading: the matched profile's weigh-in, or a pending one, with its notification.
   * @param {Session} session
   * @param {ScaleReading} reading
   * @param {string} [pendingId]
   * @param {object} [extraMetadata]
   * @param {boolean} [replay]
   */
  function recordReading(session, reading, pendingId = uuid(), extraMetadata = undefined, replay = false) {
    const device = findDevice(session, reading.address);
    const profile = device && !replay ? matchWeight(reading, session.profiles, weighIns.latest(session)) : undefined;
    const bluetoothMetadata = { ...acquisition.metadataFor(reading.address), ...extraMetadata };
    const reason = device ? "profile" : "device";
    const fields = {
      reason,
      deviceUuid: device?.uuid ?? null,
      profileUuid: null,
      measurementUuid: null,
      text: device ? text.chooseProfile : text.registerScale,
      record: { event: reading, bluetoothMetadata },
    };
    if (session.notifications.some(isPendingNotification(pendingId))) updatePendingNotification(session, pendingId, fields);
    else makeNotification(session, { type: "pending", pendingId, ...fields });
    session.pending = without(session.pending, (entry) => entry?.id === pendingId);
    if (profile) addWeighIn(session, reading, profile, device, pendingId);
    else session.pending = [...session.pending, { id: pendingId, event: reading, device: device ?? null, reason, bluetoothMetadata }];
  }

  function replayDevice(session, device) {
    const address = device?.bluetooth?.address;
    const waiting = session.pending.filter((entry) => entry?.reason === "device" && entry.event?.address === address);
    for (const entry of waiting) recordReading(session, entry.event, entry.id, entry.bluetoothMetadata);
  }

  function refreshPendingMetadata(session, address) {
    const cached = acquisition.metadataFor(address);
    session.pending = mapList(session.pending, (entry) => {
      if (entry?.event?.address !== address) return entry;
      const metadata = { ...entry.bluetoothMetadata, ...cached };
      if (JSON.stringify(metadata) === JSON.stringify(entry.bluetoothMetadata)) return entry;
      const notification = session.notifications.find(isPendingNotification(entry.id));
      if (notification) updatePendingNotification(session, entry.id, { record: { ...notification.record, bluetoothMetadata: metadata } });
      return { ...entry, bluetoothMetadata: metadata };
    });
  }

  /* Acquisition */

  function settle(entry) {
    return enqueue(async () => {
      if (entry.committed) return;
      entry.expired = true;
      await mutate((session) => recordReading(session, entry.event));
      acquisition.commit(entry);
      acquisitionError = null;
      notify();
    });
  }

  function ingest(line, time = Date.now()) {
    return enqueue(async () => {
      const observation = acquisition.observe(line, time);
      const { event, metadata } = observation;
      if (!event && !metadata) return viewState();
      const address = event?.address ?? metadata?.address;
      const listened = !steps.current().addressFilter || steps.current().addressFilter === address;
      const target = Boolean(enrollment) && (enrollment.address ? enrollment.address === address : !findDevice(steps.current(), address));
      if (!listened && !target) return viewState();
      // The device's block may name its address's owner, whose part of the table loads on first use.
      await loadMacManufacturer(address);
      const entry = event ? acquisition.accept(event, time) : undefined;
      const before = steps.current();
      const request = enrollment;
      let registered;
      await mutate((session) => {
        registered = applyObservation(session, request, observation, acquisition.metadataFor);
        if (registered) {
          makeNotification(session, { type: "device", action: "saved", record: registered, actor: request.actor ?? null });
          replayDevice(session, registered);
        }
        if (metadata) refreshPendingMetadata(session, address);
        if (entry) recordReading(session, entry.event);
      });
      if (registered) enrollment = null;
      let clearedError = false;
      if (entry) {
        acquisition.commit(entry);
        clearedError = acquisitionError !== null;
        acquisitionError = null;
      }
      if (steps.current() !== before || registered || clearedError) notify();
      return viewState();
    });
  }

  /* Received weigh-ins and devices */

  /** @param {{ id?: string, name?: string | null, profile?: object | null }} [choice] */
  function confirmProfile({ id, name, profile } = {}) {
    return operate((session) => {
      const pending = session.pending.find((entry) => entry?.id === id) ?? refuse("Pesée en attente introuvable.");
      let chosen;
      if (name !== undefined && name !== null) chosen = findProfile(session, name) ?? refuse("Profil introuvable.");
      else if (profile !== undefined && profile !== null) chosen = { ...profileFields({ ...profile, name: "Temporaire" }), name: null };
      const device = findDevice(session, pending.event?.address) ?? refuse("Identifie la balance avant d’attribuer la pesée.");
      addWeighIn(session, pending.event, chosen, device, id);
      session.pending = without(session.pending, (entry) => entry === pending);
    });
  }

  function discardPending(id) {
    return operate((session) => {
      if (!session.pending.some((entry) => entry?.id === id)) return;
      session.pending = without(session.pending, (entry) => entry?.id === id);
      updatePendingNotification(session, id, { reason: null, text: text.discarded, replaying: false });
    });
  }

  function replayReceipt(notificationId) {
    return operate((session) => {
      const notification =
        session.notifications.find((entry) => entry?.id === notificationId && entry.type === "pending" && entry.record?.event) ??
        refuse("Réception de pesée introuvable.");
      if (session.pending.some((entry) => entry?.id === notification.pendingId)) return;
      const recorded = notification.measurementUuid;
      if (recorded && session.measurements.some((record) => record?.uuid === recorded)) refuse("Cette pesée est déjà disponible.");
      if (
        recorded &&
        session.notifications.some((entry) => entry?.type === "measurement" && entry.action === "deleted" && entry.record?.uuid === recorded)
      ) {
        refuse("Cette pesée peut être restaurée depuis son historique.");
      }
      updatePendingNotification(session, notification.pendingId, { replaying: true });
      recordReading(session, notification.record.event, notification.pendingId, notification.record.bluetoothMetadata, true);
    });
  }

  /** @param {{ name?: string, address?: string | null }} [request] */
  function beginDevice({ name, address } = {}) {
    return enqueue(async () => {
      const request = enrollmentRequest(steps.current(), { address, name });
      const actor = steps.current().selectedProfile ?? null;
      const waiting = request.address && steps.current().pending.find((entry) => entry?.reason === "device" && entry.event?.address === request.address);
      if (waiting) {
        await loadMacManufacturer(request.address);
        await mutate((session) => {
          const lookup = (key) => ({ ...waiting.bluetoothMetadata, ...acquisition.metadataFor(key) });
          const device = applyObservation(session, request, { event: waiting.event }, lookup);
          if (device) {
            makeNotification(session, { type: "device", action: "saved", record: device, actor });
            replayDevice(session, device);
          }
        });
        enrollment = null;
      } else {
        const id = uuid();
        await mutate((session) => makeNotification(session, { type: "enrollment", enrollmentId: id, text: `${text.waitingForScale}${request.name}` }));
        enrollment = { ...request, id, actor };
      }
      notify();
      return viewState();
    });
  }

  function cancelDevice() {
    return enqueue(() => {
      enrollment = null;
      notify();
      return viewState();
    });
  }

  /** @param {{ address?: string, name?: string }} [request] */
  function renameDevice({ address, name } = {}) {
    return operate(
      (session) => {
        const request = enrollmentRequest(session, { address, name });
        const device = findDevice(session, request.address) ?? refuse("Appareil introuvable.");
        if (device.name !== request.name) {
          const renamed = { ...device, name: request.name, updatedAt: isoTime(Date.now()) };
          session.devices = session.devices.map((entry) => (entry === device ? renamed : entry));
          makeNotification(session, { type: "device", action: "saved", record: renamed });
          session.pending = mapList(session.pending, (entry) =>
            entry?.device?.bluetooth?.address === request.address ? { ...entry, device: renamed } : entry,
          );
        }
        return request;
      },
      (request) => {
        if (enrollment?.address === request.address) enrollment = { ...enrollment, name: request.name };
      },
    );
  }

  function deleteDevice(address) {
    return operate(
      (session) => {
        const device = findDevice(session, address) ?? refuse("Appareil introuvable.");
        makeNotification(session, { type: "device", action: "deleted", record: device });
        session.devices = without(session.devices, (entry) => entry === device);
        if (session.addressFilter === address) session.addressFilter = null;
        session.pending = mapList(session.pending, (entry) => {
          if (entry?.event?.address !== address) return entry;
          updatePendingNotification(session, entry.id, { reason: "device", text: text.registerScale });
          return { ...entry, device: null, reason: "device" };
        });
      },
      () => {
        if (enrollment?.address === address) enrollment = null;
      },
    );
  }

  function setAddressFilter(value) {
    return operate((session) => {
      if (value === null || value === undefined || value === "") {
        session.addressFilter = null;
        return;
      }
      const address = canonicalAddress(String(value).trim());
      if (!ADDRESS.test(address)) refuse("Identifiant Bluetooth invalide.");
      session.addressFilter = address;
    });
  }

  return {
    operations: {
      ingest,
      confirmProfile,
      discardPending,
      replayReceipt,
      beginDevice,
      cancelDevice,
      renameDevice,
      deleteDevice,
      setAddressFilter,
    },
    addWeighIn,
    recordedInSlot,
    replayDevice,
    viewFields: () => ({ enrollment: enrollment ?? null, acquisitionError: acquisitionError ?? null }),
    clearError() {
      acquisitionError = null;
    },
  };
}
