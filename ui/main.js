// Main module: loaded by the boot module once the page speaks its language; starts the shell.
import { startShell } from "./entry.js";

await startShell();
