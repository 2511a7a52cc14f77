// The navigation shell: rail of groups, side panel of the active group, top bar with
// breadcrumbs, compact-mode button, update chip, notifications and theme switch.
import { ActionIcon, Avatar, Group, Menu, SegmentedControl, Text, Tooltip, UnstyledButton } from "@mantine/core";
import {
  IconApps,
  IconDeviceDesktop,
  IconLayoutSidebarRightCollapse,
  IconRobot,
  IconBuildingStore,
  IconShieldCheck,
  IconUsers,
  IconSettings,
  IconUserCircle,
  IconBuilding,
  IconAdjustments,
} from "@tabler/icons-react";
import { Suspense, useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { Outlet, useLocation, useNavigate } from "react-router-dom";
import { shellFetch } from "../api/client";
import { useReloadOnRecovery } from "../api/useRecovery";
import { toast } from "../api/toast";
import { signOut } from "../auth/session";
import { displayName, userClaims } from "../auth/tokens";
import { useAuth } from "../auth/useAuth";
import { stopMailPull } from "../app/desktopLinks";
import {
  activeGroup,
  breadcrumbs,
  firstItemPath,
  itemMatches,
  showsPanel,
  visibleAvatarItems,
  visibleGroups,
  type NavGroup,
} from "../app/nav";
import { enterCompact, enterNormal, storedMode } from "../app/windowMode";
import { onSidebarPreference, sidebarCollapsed } from "../settings/personal";
import { failureText } from "../api/failure";
import { i18next } from "../i18n";
import { AvatarDialog } from "./AvatarDialog";
import { BrandMark } from "./Brand";
import { NotificationBell } from "./NotificationBell";
import { BackgroundTasks } from "./Tasks";
import { UpdateChip } from "./UpdateChip";
import { useTheme } from "./theme";
import { SyncCentre } from "../sync/SyncCentre";

const GROUP_ICONS: Record<string, React.ComponentType<{ size?: number }>> = {
  accounts: IconUsers,
  automation: IconRobot,
  devices: IconDeviceDesktop,
  protection: IconShieldCheck,
  market: IconBuildingStore,
  "enterprise-admin": IconBuilding,
  settings: IconAdjustments,
  "platform-admin": IconSettings,
};

interface Profile {
  displayName?: string;
  email?: string;
  avatarUrl?: string;
}

export function profileName(profile: Profile | null, claims: Record<string, unknown> | null): string {
  if (profile?.displayName) return profile.displayName;
  if (typeof claims?.username === "string" && claims.username) return claims.username;
  const email = profile?.email || (typeof claims?.email === "string" ? claims.email : "");
  if (email) return email.split("@")[0] ?? email;
  return "用户";
}

function organisationName(orgId: string | null): string {
  const list = userClaims()?.organization_data;
  if (Array.isArray(list)) {
    const hit = list.find((o) => o && typeof o === "object" && (o as { id?: unknown }).id === orgId) as { name?: unknown } | undefined;
    if (hit && typeof hit.name === "string") return hit.name;
  }
  const single = userClaims()?.organization_data as { name?: unknown } | undefined;
  if (single && !Array.isArray(single) && typeof single.name === "string") return single.name;
  return orgId ?? "";
}

export function Shell() {
  const auth = useAuth();
  const { t } = useTranslation("nav");
  const words = (key: string) => t(key);
  const location = useLocation();
  const navigate = useNavigate();
  const groups = useMemo(() => visibleGroups(auth.scopes ?? []), [auth.scopes]);
  const where = { pathname: location.pathname, search: location.search };
  const active = activeGroup(groups, where);
  const crumbs = breadcrumbs(groups, where, words);
  const [profile, setProfile] = useState<Profile | null>(null);
  const theme = useTheme();
  const [avatarOpen, setAvatarOpen] = useState(false);

  useEffect(() => {
    // A shell that mounts in compact mode goes back to the normal window first.
    if (storedMode() === "compact") void enterNormal();
  }, []);

  const [profileLoads, setProfileLoads] = useState(0);
  useEffect(() => {
    let live = true;
    shellFetch<Profile>("/users/me").then(
      (p) => live && setProfile(p ?? null),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [profileLoads]);
  // A profile that could not be read while the cloud was away is read once it is back.
  useReloadOnRecovery(profile === null, () => setProfileLoads((n) => n + 1));

  const name = profileName(profile, userClaims()) || displayName();
  const logout = async () => {
    try {
      await stopMailPull();
      await signOut();
    } catch (reason) {
      toast(t("logoutFailed", { error: failureText(reason, i18next.t) }), "error");
    }
  };

  const pressGroup = (group: NavGroup) => navigate(firstItemPath(group));
  // The side panel stays closed while the user prefers a collapsed sidebar.
  const collapsed = useSyncExternalStore(onSidebarPreference, sidebarCollapsed);
  const panel = showsPanel(active) && !collapsed ? active : null;
  const isAi = location.pathname === "/ai";

  return (
    <div className="shell" data-testid="shell">
      <nav className="rail" aria-label={t("rail")}>
        <div className="rail-brand">
          <BrandMark size={36} />
        </div>
        <div className="rail-groups">
          {groups.map((group) => {
            const Icon = GROUP_ICONS[group.id] ?? IconApps;
            return (
              <UnstyledButton
                key={group.id}
                className={`rail-group${active?.id === group.id ? " active" : ""}`}
                data-testid={`rail-${group.id}`}
                data-active={active?.id === group.id ? "true" : "false"}
                onClick={() => pressGroup(group)}
              >
                <Icon size={22} />
                <span>{words(group.label)}</span>
              </UnstyledButton>
            );
          })}
        </div>
        <Menu position="right-end" withinPortal>
          <Menu.Target>
            <UnstyledButton className="rail-avatar" data-testid="avatar" aria-label={name} data-cloud="1" data-avatar={profile?.avatarUrl ?? ""}>
              <Avatar src={profile?.avatarUrl} radius="xl" size={36}>
                {name.slice(0, 1)}
              </Avatar>
            </UnstyledButton>
          </Menu.Target>
          <Menu.Dropdown>
            <Menu.Label>{name}</Menu.Label>
            <Menu.Item leftSection={<IconUserCircle size={16} />} onClick={() => setAvatarOpen(true)} data-testid="avatar-change">
              {t("avatar.changeAvatar")}
            </Menu.Item>
            {visibleAvatarItems(auth.scopes ?? []).map((entry) => (
              <Menu.Item key={entry.key} onClick={() => navigate(entry.path)}>
                {words(entry.label)}
              </Menu.Item>
            ))}
            <Menu.Divider />
            <Menu.Item color="red" data-testid="logout" onClick={() => void logout()}>
              {t("logout")}
            </Menu.Item>
          </Menu.Dropdown>
        </Menu>
      </nav>
      {panel && (
        <aside className="side-panel" data-testid="side-panel">
          <div className="side-panel-header">
            <Text fw={600}>{words(panel.label)}</Text>
          </div>
          <div className="side-panel-items">
            {panel.items.map((entry, index) =>
              entry.kind === "divider" ? (
                <div key={`d${index}`} className="side-divider">
                  {words(entry.label)}
                </div>
              ) : (
                <UnstyledButton
                  key={entry.path}
                  className={`side-item${itemMatches(entry, where) ? " active" : ""}`}
                  data-active={itemMatches(entry, where) ? "true" : "false"}
                  onClick={() => navigate(entry.path)}
                >
                  {words(entry.label)}
                </UnstyledButton>
              ),
            )}
          </div>
          <div className="side-panel-foot" data-testid="org-name" data-cloud="1">
            {organisationName(auth.orgId)}
          </div>
        </aside>
      )}
      <div className="main-column">
        <header className="top-bar">
          <div className="breadcrumbs" data-testid="breadcrumbs">
            {crumbs.map((crumb, i) => (
              <span key={i} className="crumb">
                {crumb}
              </span>
            ))}
          </div>
          <Group gap="xs" wrap="nowrap">
            <Tooltip label={t("compactMode")}>
              <ActionIcon
                variant="subtle"
                aria-label={t("compactMode")}
                data-testid="compact-button"
                onClick={() => void enterCompact().then(() => navigate("/compact"))}
              >
                <IconLayoutSidebarRightCollapse size={20} />
              </ActionIcon>
            </Tooltip>
            <UpdateChip />
            <BackgroundTasks />
            <NotificationBell />
            <SegmentedControl
              size="xs"
              data-testid="theme-switch"
              value={theme.choice}
              onChange={(value) => theme.choose(value as "light" | "dark" | "auto")}
              data={[
                { value: "light", label: t("common:theme.light") },
                { value: "dark", label: t("common:theme.dark") },
                { value: "auto", label: t("common:theme.auto") },
              ]}
            />
          </Group>
        </header>
        <main className={isAi ? "content content-full" : "content"}>
          <Suspense fallback={<Text c="dimmed">Loading...</Text>}>
            <Outlet />
          </Suspense>
        </main>
      </div>
      <SyncCentre />
      <AvatarDialog
        opened={avatarOpen}
        current={profile?.avatarUrl}
        onClose={() => setAvatarOpen(false)}
        onChanged={(avatarUrl) => setProfile((p) => ({ ...(p ?? {}), avatarUrl }))}
      />
    </div>
  );
}
