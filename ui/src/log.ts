// Diagnostics go to the web view's console only. An error is written as its message (and status
// for a refused service call), never as the request or record that caused it: those carry tokens.

import { ServiceError } from "./service";

export function describeError(err: unknown): string {
  // A refused call's text already names its status code.
  if (err instanceof ServiceError) return err.message;
  if (err instanceof Error) return err.message;
  if (typeof err === "string") return err;
  if (err === null || err === undefined) return "unknown error";
  return typeof err === "object" ? "unexpected error" : String(err);
}

export function logError(message: string, err?: unknown, detail?: string): void {
  if (detail === undefined) console.error(message, describeError(err));
  else console.error(message, detail, describeError(err));
}

export function logInfo(...parts: unknown[]): void {
  console.log(...parts);
}
