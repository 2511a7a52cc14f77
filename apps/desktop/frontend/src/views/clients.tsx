// The administration pages' clients, bound when their provider renders to the API base
// and the organisation shown, and the agent-administration client.
import { createContext, useContext, useMemo } from "react";
import { API_BASE } from "../config";
import { accessTokenForCall } from "../auth/session";
import { useAuth } from "../auth/useAuth";
import { agentAdminClient, platformClient, sellerClient, type BoundClient, type PlatformClient } from "../api/boundClients";
import { api } from "../api/client";
import { saveFile } from "./saveFile";

const SellerContext = createContext<BoundClient | null>(null);
const PlatformContext = createContext<PlatformClient | null>(null);

export function SellerApiProvider({ children }: { children: React.ReactNode }) {
  const orgId = useAuth().orgId;
  const client = useMemo(() => sellerClient({ base: API_BASE, orgId, token: accessTokenForCall }), [orgId]);
  return <SellerContext.Provider value={client}>{children}</SellerContext.Provider>;
}

export function PlatformApiProvider({ children }: { children: React.ReactNode }) {
  const orgId = useAuth().orgId;
  const client = useMemo(() => platformClient({ base: API_BASE, orgId, token: accessTokenForCall }, saveFile), [orgId]);
  return <PlatformContext.Provider value={client}>{children}</PlatformContext.Provider>;
}

export function useSellerApi(): BoundClient {
  const client = useContext(SellerContext);
  if (!client) throw new Error("useSellerApi is used outside SellerApiProvider");
  return client;
}

export function usePlatformApi(): PlatformClient {
  const client = useContext(PlatformContext);
  if (!client) throw new Error("usePlatformApi is used outside PlatformApiProvider");
  return client;
}

/** The platform and enterprise agent pages' client. */
export const agentAdmin: BoundClient = agentAdminClient(API_BASE, accessTokenForCall);

export type ChangeMethod = "PUT" | "PATCH" | "DELETE";

/** What a list page asks of its client: reads, actions, and files to save. */
export interface ListClient {
  get: <T = unknown>(path: string) => Promise<T>;
  post: <T = unknown>(path: string, body?: unknown) => Promise<T>;
  /** A change of a record: PUT, PATCH or DELETE. */
  change: <T = unknown>(method: ChangeMethod, path: string, body?: unknown) => Promise<T>;
  save: (path: string, fileName: string) => Promise<void>;
}

export const mainListClient: ListClient = {
  get: (path) => api.get(path),
  post: (path, body) => api.post(path, body),
  change: (method, path, body) => (method === "PUT" ? api.put(path, body) : method === "PATCH" ? api.patch(path, body) : api.delete(path, body)),
  save: async (path, fileName) => saveFile(await api.getBlob(path), fileName),
};

/** A bound client as a list's client; exports without a download of their own go through the main client. */
export function listClientOf(client: BoundClient | PlatformClient): ListClient {
  const download = "download" in client ? client.download : null;
  return {
    get: (path) => client.get(path),
    post: (path, body) => client.post(path, body),
    change: (method, path, body) => (method === "PUT" ? client.put(path, body) : method === "PATCH" ? client.patch(path, body) : client.delete(path, body)),
    save: download ? (path, fileName) => download(path, fileName) : mainListClient.save,
  };
}

export const ListClientContext = createContext<ListClient>(mainListClient);

export function useListClient(): ListClient {
  return useContext(ListClientContext);
}

/** Lists below read through the seller client. */
export function SellerLists({ children }: { children: React.ReactNode }) {
  return (
    <SellerApiProvider>
      <BoundLists kind="seller">{children}</BoundLists>
    </SellerApiProvider>
  );
}

/** Lists below read through the platform client. */
export function PlatformLists({ children }: { children: React.ReactNode }) {
  return (
    <PlatformApiProvider>
      <BoundLists kind="platform">{children}</BoundLists>
    </PlatformApiProvider>
  );
}

function BoundLists({ kind, children }: { kind: "seller" | "platform"; children: React.ReactNode }) {
  const seller = useContext(SellerContext);
  const platform = useContext(PlatformContext);
  const bound = kind === "seller" ? seller : platform;
  const client = useMemo(() => (bound ? listClientOf(bound) : mainListClient), [bound]);
  return <ListClientContext.Provider value={client}>{children}</ListClientContext.Provider>;
}

export const agentListClient: ListClient = listClientOf(agentAdmin);
