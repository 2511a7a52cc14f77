// The tool-chain timeline of a run in the person's words: the gateway's "agent" events
// name a stream ("tool", "lifecycle"), a tool ("exec", "web_search") and a phase
// ("start", "result") by their protocol names; each reads as its words of the "ai" texts,
// and a name without words as a neutral word, never as itself.

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Translate = (key: string, options?: any) => string;

/** One step of a run as the gateway named it. */
export interface TimelineStep {
  stream?: string;
  tool?: string;
  phase?: string;
}

/** The step of an "agent" event, or null when it names nothing. */
export function timelineStep(event: { stream?: unknown; data?: { name?: unknown; tool?: unknown; phase?: unknown } }): TimelineStep | null {
  const text = (v: unknown) => (typeof v === "string" && v.trim() !== "" ? v.trim() : undefined);
  const step: TimelineStep = { stream: text(event.stream), tool: text(event.data?.name) ?? text(event.data?.tool), phase: text(event.data?.phase) };
  return step.stream || step.tool || step.phase ? step : null;
}

/** The words for one name of a group ("streams", "tools", "phases"), or the group's neutral word. */
function nameWords(group: "streams" | "tools" | "phases", name: string, t: Translate): string {
  const neutral = t(`ai:timeline.other.${group}`);
  // A name that is no plain word cannot be a key of the texts ("a.b" would read as a path).
  if (!/^[A-Za-z][\w-]*$/.test(name)) return neutral;
  const words = String(t(`ai:timeline.${group}.${name.toLowerCase()}`, { defaultValue: "" }));
  return words && words !== `timeline.${group}.${name.toLowerCase()}` ? words : neutral;
}

/** One line of the timeline: stream, tool and phase in words, in that order. */
export function timelineLine(step: TimelineStep, translate: unknown): string {
  const t = translate as Translate;
  return [
    step.stream && nameWords("streams", step.stream, t),
    step.tool && nameWords("tools", step.tool, t),
    step.phase && nameWords("phases", step.phase, t),
  ]
    .filter(Boolean)
    .join(" · ");
}
