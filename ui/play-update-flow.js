// The update flow: asks the native side for the state of an application update, one call at a time,
// and polls while an update is being prompted, downloaded or installed.

const STATUSES = new Set(["unavailable", "available", "prompting", "downloading", "downloaded", "installing"]);
const POLLING = new Set(["prompting", "downloading", "installing"]);
const POLL_MS = 2000;

/** True while the native side is busy with an update and the page asks again every 2 s. */
export const isPollingStatus = (status) => POLLING.has(status);

/**
 * @param {{
 *   invoke: (command: string, args: object) => Promise<any>,
 *   render: (state: object) => void,
 *   offer: () => void,
 *   schedule?: (callback: () => void, ms: number) => any,
 *   cancel?: (handle: any) => void,
 * }} options
 */
export function createPlayUpdateFlow({ invoke, render, offer, schedule = setTimeout, cancel = clearTimeout }) {
  let current = { status: "unavailable" };
  let busy = false;
  let timer = null;
  let started = false;
  let disposed = false;
  // A press of the user's that met a running call; sent once that call ends.
  let userWaiting = false;

  const cancelTimer = () => {
    if (timer !== null) cancel(timer);
    timer = null;
  };

  async function call(action) {
    if (busy || disposed) return;
    busy = true;
    cancelTimer();
    try {
      const answer = await invoke("play_update", { action });
      if (!answer || typeof answer !== "object" || !STATUSES.has(answer.status)) throw new Error("Invalid update state");
      current = answer;
      render(current);
      if (action === "offer" && current.status === "available" && current.offer === true) offer();
    } catch {
      if (current.status !== "unavailable") {
        current = { status: current.status === "downloaded" ? "downloaded" : "available", failed: true };
        render(current);
      }
    } finally {
      busy = false;
    }
    if (disposed) return;
    if (userWaiting) {
      userWaiting = false;
      // The button is disabled while the native side works on an update: the press no longer applies.
      if (!isPollingStatus(current.status)) return update();
    }
    if (isPollingStatus(current.status)) timer = schedule(() => {
      timer = null;
      call("check");
    }, POLL_MS);
  }

  function update() {
    if (disposed) return Promise.resolve();
    if (busy) {
      userWaiting = true;
      return Promise.resolve();
    }
    return call(current.status === "downloaded" ? "complete" : "start");
  }

  return {
    start() {
      if (started) return Promise.resolve();
      started = true;
      return call("offer");
    },
    refresh: () => call("check"),
    update,
    dispose() {
      disposed = true;
      userWaiting = false;
      cancelTimer();
    },
  };
}
