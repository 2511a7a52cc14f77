// Plain JSON requests to the cloud for the sign-in steps, which run before (or
// without) a token of their own.
import { API_BASE } from "../config";
import { NetworkError, parseReplyText } from "./errors";

export interface CloudReply {
  status: number;
  ok: boolean;
  body: unknown;
}

export async function cloudJson(
  method: string,
  path: string,
  body?: unknown,
  headers: Record<string, string> = {},
): Promise<CloudReply> {
  // No answer at all is a network failure of this request: a submission (a sign-in, a
  // registration) is not sent again by itself, and its words say so.
  const response = await fetch(API_BASE + path, {
    method,
    credentials: "include",
    headers: body === undefined ? headers : { "Content-Type": "application/json", ...headers },
    body: body === undefined ? undefined : JSON.stringify(body),
  }).catch((cause: unknown) => {
    throw new NetworkError(cause, method);
  });
  const text = response.status === 204 ? "" : await response.text();
  return { status: response.status, ok: response.ok, body: parseReplyText(text) };
}

export function replyMessage(body: unknown): string | null {
  if (body !== null && typeof body === "object" && typeof (body as { message?: unknown }).message === "string") {
    return (body as { message: string }).message;
  }
  return null;
}
