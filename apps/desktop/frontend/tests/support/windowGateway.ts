// The stand-in gateway as a process of its own, for tests of the real window. Arguments:
// the gateway's token. It also answers the native core's token-only health check. The
// first output line is "ready " and the port; every input line "state" is answered with
// one JSON line {connects, probes, methods}; the end of input stops it. It names itself as
// the gateway does once running, so a native core that checks who holds the port before it
// sends the token finds the gateway (when started as the leader of a group of its own).
import { createInterface } from "node:readline";
import { FakeGateway } from "./fakeGateway.ts";

process.title = "openclaw-gateway";
const gateway = new FakeGateway(process.argv[2]);
gateway.acceptsTokenProbes = true;
await gateway.start();
process.stdout.write(`ready ${gateway.port}\n`);
for await (const line of createInterface({ input: process.stdin })) {
  if (line.trim() !== "state") continue;
  const methods = gateway.requests.map((r) => r.method);
  process.stdout.write(JSON.stringify({ connects: gateway.connects, probes: gateway.probes, methods }) + "\n");
}
await gateway.stop();
