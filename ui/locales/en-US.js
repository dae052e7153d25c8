// English (United States) interface texts: the British English table with American spelling and usage.
import { enGB } from "../preferences.js";

export default {
  ...enGB,
  bluetoothInitialising: "Initializing Bluetooth…",
  googleSignInFailed: "Google sign-in failed or was canceled.",
  requiredField: "Fill out this field.",
  sevenDayCentredAverage: "Seven-day centered average",
  stabilisedWeight: "Stabilized weight",
  visualisation: "Visualization",
};
