// The build's settings (identifier, account server, reference addresses), shared with the native build.
import settings from "../config/settings.json" with { type: "json" };

export default settings;
