// Stand-in until synchronisation lands: there is no account to synchronise with.
export function startSyncTimer() {}
export function requestRegularSync() {}
export function requestFullSync() {}
