// @ts-check
// The shapes of the session, its records and the view state, for the type checker only: this
// module has no code, and its types are imported with `import("./session-types.js")`.

/** @typedef {import("../shared/scales/adapter.js").ScaleReading} ScaleReading */
/** @typedef {import("../shared/device-fields.js").DeviceMetadata} DeviceMetadata */

/**
 * A time: ISO 8601 UTC text with milliseconds; older records may also hold milliseconds since 1970.
 * @typedef {string | number} Time
 */

/**
 * Versions that every record, preset, preferences object and notification may carry.
 * @typedef {object} Versioned
 * @property {Time} [createdAt]
 * @property {Time} [updatedAt]
 */

/**
 * @typedef {Versioned & {
 *   uuid?: string,
 *   name: string,
 *   sex: "H" | "F",
 *   heightCm: number,
 *   age?: number,
 *   birthDate?: string,
 * }} Profile
 */

/**
 * What a registered scale says of itself; `address` is six upper-case pairs joined by colons.
 * @typedef {object} BluetoothBlock
 * @property {string} address
 * @property {string | null} [serviceUuid]
 * @property {string | null} [service]
 * @property {string | null} [localName]
 * @property {string | null} [advertisementType]
 * @property {string} [protocol]
 * @property {string} [brand]
 * @property {string} [model]
 * @property {"measurement" | "advertisement"} [modelSource]
 * @property {string[]} [companyIds]
 * @property {(string | null)[]} [manufacturers]
 * @property {string} [macManufacturer]
 */

/**
 * @typedef {Versioned & {
 *   uuid?: string,
 *   name: string,
 *   registeredAt?: Time,
 *   bluetooth: BluetoothBlock,
 * }} Device
 */

/**
 * The profile as it was at a weigh-in; `name` is null for a temporary profile.
 * @typedef {object} MeasurementProfile
 * @property {string | null} [uuid]
 * @property {string | null} name
 * @property {"H" | "F"} [sex]
 * @property {number} [age]
 * @property {number} [ageAtWeighIn]
 * @property {number} [heightCm]
 * @property {string} [birthDate]
 */

/**
 * @typedef {object} Measures
 * @property {number} weight
 * @property {"kg" | "lb"} unit
 * @property {number | null} [impedanceOhms]
 * @property {number} [fatPercent]
 * @property {Record<string, unknown>} [deviceMetrics]
 */

/**
 * One weigh-in. `device` is the registered Device as it was, `{ source: "manual" }` for a manual
 * weigh-in, or null.
 * @typedef {Versioned & {
 *   uuid?: string,
 *   receivedAt: Time,
 *   profile: MeasurementProfile | null,
 *   device: (Partial<Device> & { source?: "manual" }) | null,
 *   measures: Measures,
 *   calculations: Record<string, unknown> | null,
 *   reception: Record<string, unknown> | null,
 * }} Measurement
 */

/**
 * A received weigh-in that waits for its scale to be registered or for a profile to be chosen.
 * @typedef {object} PendingWeighIn
 * @property {string} id
 * @property {ScaleReading} event
 * @property {Device | null} device
 * @property {"device" | "profile"} reason
 * @property {Partial<DeviceMetadata>} bluetoothMetadata
 */

/**
 * An entry of the notifications page; `type` and `action` say what happened, the other keys
 * depend on them.
 * @typedef {Versioned & {
 *   id: string,
 *   date: Time,
 *   type?: string,
 *   action?: string,
 *   actor?: string | null,
 *   [key: string]: any,
 * }} Notification
 */

/**
 * A saved layout of a view, shared by all profiles.
 * @typedef {Versioned & {
 *   id: string,
 *   name: string,
 *   layout: Record<string, string[]>,
 *   chart?: { options?: ChartOptions, series?: Record<string, SeriesState> },
 * }} ViewPreset
 */

/** @typedef {"visible" | "bold" | "hidden"} SeriesState */

/**
 * @typedef {object} ChartOptions
 * @property {"table" | "chart"} [display]
 * @property {"raw" | "smooth"} [mode]
 * @property {"30" | "90" | "365" | "all"} [period]
 * @property {[number, number]} [range]
 */

/**
 * A profile's display preferences: the selected preset of each view, the layout values that
 * differ from it, chart states and the open panels.
 * @typedef {Versioned & { [key: string]: any }} DisplayPreferences
 */

/**
 * The page's whole state of one dataset. Keys of an older or newer layout stay as they came.
 * @typedef {Versioned & {
 *   profiles: Profile[],
 *   devices: Device[],
 *   measurements: Measurement[],
 *   pending: PendingWeighIn[],
 *   notifications: Notification[],
 *   selectedProfile: string | null,
 *   profilePreferences: Record<string, DisplayPreferences>,
 *   anonymousPreferences?: DisplayPreferences,
 *   viewPresets: { measurements: ViewPreset[], details: ViewPreset[] },
 *   addressFilter: string | null,
 *   languagePreference?: string,
 *   [key: string]: any,
 * }} Session
 */

/**
 * How a view stands for the selected profile.
 * @typedef {object} ViewLayout
 * @property {ViewPreset[]} presets
 * @property {ViewPreset | undefined} preset
 * @property {Record<string, string[]>} layout
 * @property {boolean} modified
 * @property {(string | null)[]} modifiedInactiveIds
 */

/**
 * A scale registration under way: the address it waits for (none: the next unregistered scale)
 * and the name it will get.
 * @typedef {object} Enrollment
 * @property {string} id
 * @property {string} [address]
 * @property {string} name
 * @property {string | null} actor
 */

/**
 * What the session tells its subscribers and answers after each operation: the session with the
 * selected profile's layout values spread in, and what the screens draw from.
 * @typedef {Session & {
 *   viewLayouts: { measurements: ViewLayout, details: ViewLayout },
 *   measurementDisplay: "table" | "chart",
 *   chartOptions: ChartOptions,
 *   chartSeries: Record<string, SeriesState>,
 *   chartLastRange: [number, number] | undefined,
 *   theme: "light" | "dark" | undefined,
 *   rawOpen: boolean,
 *   detailSectionsOpen: Record<string, boolean> | undefined,
 *   enrollment: Enrollment | null,
 *   acquisitionError: string | null,
 * }} ViewState
 */

/**
 * Where the session is loaded from and saved to. `save` gets the new session and the one it
 * replaces; `integrateTransactions` answers whether the stored files changed.
 * @typedef {object} SessionStorage
 * @property {() => Promise<Partial<Session> | null>} load
 * @property {(next: Session, previous: Session) => Promise<unknown>} save
 * @property {(transactions: unknown[]) => Promise<{ changed?: boolean, uuids?: string[] } | undefined>} [integrateTransactions]
 */

export {};
