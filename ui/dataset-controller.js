// Stand-in until the account datasets land: the local dataset only. It keeps the controller's
// members so the application service is written against the real thing.
function codeError(code) {
  const error = new Error(code);
  error.code = code;
  return error;
}

export function createDatasetController({ backend, change, access = () => {} } = {}) {
  let context = null;
  let epoch = 0;
  let transition = false;
  let stale = false;
  let revision;
  let idle = Promise.resolve();
  let endIdle = () => {};

  const locked = () => !context || context.locked === true || transition || stale;
  const announce = (repaired = false) => access({ locked: locked(), hosted: false, pending: transition, repairing: false, repaired });

  async function apply(next, detail) {
    context = next;
    epoch += 1;
    const mine = epoch;
    try {
      await change(next, detail, mine);
      if (epoch === mine) stale = false;
    } catch (error) {
      stale = true;
      throw error;
    }
  }

  function begin() {
    idle = new Promise((resolve) => {
      endIdle = resolve;
    });
    transition = true;
    announce();
  }

  function end() {
    transition = false;
    endIdle();
    announce();
  }

  return {
    get context() {
      return context;
    },
    get epoch() {
      return epoch;
    },
    get locked() {
      return locked();
    },
    get revision() {
      return revision;
    },
    capture() {
      if (locked()) throw codeError("dataset_locked");
      return { datasetId: context.datasetId, datasetGeneration: context.datasetGeneration, epoch };
    },
    isCurrent(binding) {
      return !locked() && binding?.epoch === epoch && binding?.datasetId === context?.datasetId;
    },
    invalidate() {
      epoch += 1;
      stale = true;
      access({ locked: true, hosted: false, pending: true, repairing: false });
    },
    waitIdle: () => idle,
    async initialize() {
      const read = await backend.context();
      revision = read?.syncRevision;
      await apply(read);
      announce();
      return read;
    },
    async signIn() {
      return false;
    },
    async signOut() {
      if (transition) throw codeError("dataset_transition");
      begin();
      try {
        revision = undefined;
        await apply(await backend.logout());
      } finally {
        end();
      }
    },
    async expire() {},
    async refresh() {
      begin();
      try {
        const read = await backend.context();
        revision = read?.syncRevision;
        await apply(read);
      } finally {
        end();
      }
    },
    async clearRevision() {},
  };
}
