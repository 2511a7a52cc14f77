// What the signed-in operator may use on the gateway, loaded on every open and again when
// the gateway says its configuration changed. A change of role drops the connection so
// that it comes back with the new rights.
import type { GatewayClient } from "./gatewayClient";
import { listOf, tokenRights, usableSkills, type SkillEntry } from "./rules";

export interface AgentInfo {
  id: string;
  name?: string;
  [key: string]: unknown;
}

export interface ModelInfo {
  id: string;
  name?: string;
  [key: string]: unknown;
}

export interface UserConfig {
  agents: AgentInfo[];
  models: ModelInfo[];
  skills: SkillEntry[];
  scopes: string[];
  roles: string[];
  loaded: boolean;
}

export const EMPTY_CONFIG: UserConfig = { agents: [], models: [], skills: [], scopes: [], roles: [], loaded: false };

export async function loadUserConfig(client: GatewayClient, gatewayToken: string): Promise<UserConfig> {
  const quiet = (method: string) => client.call(method).catch(() => null);
  const [agents, models, skills] = await Promise.all([quiet("agents.list"), quiet("models.list"), quiet("skills.status")]);
  const rights = tokenRights(gatewayToken);
  return {
    agents: listOf<AgentInfo>(agents, "agents").filter((a) => a && typeof a.id === "string"),
    models: listOf<ModelInfo>(models, "models").filter((m) => m && typeof m.id === "string"),
    skills: usableSkills(skills),
    scopes: rights.scopes,
    roles: rights.roles,
    loaded: true,
  };
}

/** Keeps `onConfig` fed; the returned function stops it. */
export function followUserConfig(client: GatewayClient, gatewayToken: string, onConfig: (config: UserConfig) => void): () => void {
  let live = true;
  let generation = 0;
  const refresh = () => {
    const mine = ++generation;
    void loadUserConfig(client, gatewayToken).then((config) => {
      if (live && mine === generation) onConfig(config);
    });
  };
  const offConnect = client.onConnect(refresh);
  const offChanged = client.subscribe("config-changed", (payload) => {
    refresh();
    if ((payload as { scope?: unknown } | null)?.scope === "role.changed") client.drop(1000, "role-changed");
  });
  return () => {
    live = false;
    offConnect();
    offChanged();
  };
}
