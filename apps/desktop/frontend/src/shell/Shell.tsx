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
import { failureText } from "../wire/failure";
import { i18next } from "../i18n";
import { AvatarDialog } from "./AvatarDialog";
import { BrandMark } from "./Brand";
import { NotificationBell } from "./NotificationBell";
import { BackgroundTasks } from "./Tasks";
import { UpdateChip } from "./UpdateChip";
import { useTheme } from "./theme";
import { SyncCentre } from "./SyncCentre";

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

/** The signed-in person's profile, read again once the cloud is back when it could not be read. */
function useProfile() {
  const [profile, setProfile] = useState<Profile | null>(null);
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
  return [profile, setProfile] as const;
}

type Where = { pathname: string; search: string };

export function Shell() {
  const auth = useAuth();
  const location = useLocation();
  const groups = useMemo(() => visibleGroups(auth.scopes ?? []), [auth.scopes]);
  const where = { pathname: location.pathname, search: location.search };
  const active = activeGroup(groups, where);
  const [profile, setProfile] = useProfile();
  const [avatarOpen, setAvatarOpen] = useState(false);

  useEffect(() => {
    // A shell that mounts in compact mode goes back to the normal window first.
    if (storedMode() === "compact") void enterNormal();
  }, []);

  // The side panel stays closed while the user prefers a collapsed sidebar.
  const collapsed = useSyncExternalStore(onSidebarPreference, sidebarCollapsed);
  const panel = showsPanel(active) && !collapsed ? active : null;
  const isAi = location.pathname === "/ai";

  return (
    <div className="shell" data-testid="shell">
      <Rail groups={groups} active={active} profile={profile} openAvatar={() => setAvatarOpen(true)} />
      {panel && <SidePanel panel={panel} where={where} />}
      <div className="main-column">
        <TopBar groups={groups} where={where} />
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

/** The rail: a button per group, and the avatar's menu. */
function Rail(props: { groups: NavGroup[]; active: NavGroup | null | undefined; profile: Profile | null; openAvatar: () => void }) {
  const { t } = useTranslation("nav");
  const navigate = useNavigate();
  const { active } = props;
  return (
    <nav className="rail" aria-label={t("rail")}>
      <div className="rail-brand">
        <BrandMark size={36} />
      </div>
      <div className="rail-groups">
        {props.groups.map((group) => {
          const Icon = GROUP_ICONS[group.id] ?? IconApps;
          return (
            <UnstyledButton
              key={group.id}
              className={`rail-group${active?.id === group.id ? " active" : ""}`}
              data-testid={`rail-${group.id}`}
              data-active={active?.id === group.id ? "true" : "false"}
              onClick={() => navigate(firstItemPath(group))}
            >
              <Icon size={22} />
              <span>{t(group.label)}</span>
            </UnstyledButton>
          );
        })}
      </div>
      <AvatarMenu profile={props.profile} openAvatar={props.openAvatar} />
    </nav>
  );
}

function AvatarMenu({ profile, openAvatar }: { profile: Profile | null; openAvatar: () => void }) {
  const auth = useAuth();
  const { t } = useTranslation("nav");
  const navigate = useNavigate();
  const name = profileName(profile, userClaims()) || displayName();
  const logout = async () => {
    try {
      await stopMailPull();
      await signOut();
    } catch (reason) {
      toast(t("logoutFailed", { error: failureText(reason, i18next.t) }), "error");
    }
  };
  return (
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
        <Menu.Item leftSection={<IconUserCircle size={16} />} onClick={openAvatar} data-testid="avatar-change">
          {t("avatar.changeAvatar")}
        </Menu.Item>
        {visibleAvatarItems(auth.scopes ?? []).map((entry) => (
          <Menu.Item key={entry.key} onClick={() => navigate(entry.path)}>
            {t(entry.label)}
          </Menu.Item>
        ))}
        <Menu.Divider />
        <Menu.Item color="red" data-testid="logout" onClick={() => void logout()}>
          {t("logout")}
        </Menu.Item>
      </Menu.Dropdown>
    </Menu>
  );
}

/** The active group's items, beside the rail. */
function SidePanel({ panel, where }: { panel: NavGroup; where: Where }) {
  const auth = useAuth();
  const { t } = useTranslation("nav");
  const navigate = useNavigate();
  return (
    <aside className="side-panel" data-testid="side-panel">
      <div className="side-panel-header">
        <Text fw={600}>{t(panel.label)}</Text>
      </div>
      <div className="side-panel-items">
        {panel.items.map((entry, index) =>
          entry.kind === "divider" ? (
            <div key={`d${index}`} className="side-divider">
              {t(entry.label)}
            </div>
          ) : (
            <UnstyledButton
              key={entry.path}
              className={`side-item${itemMatches(entry, where) ? " active" : ""}`}
              data-active={itemMatches(entry, where) ? "true" : "false"}
              onClick={() => navigate(entry.path)}
            >
              {t(entry.label)}
            </UnstyledButton>
          ),
        )}
      </div>
      <div className="side-panel-foot" data-testid="org-name" data-cloud="1">
        {organisationName(auth.orgId)}
      </div>
    </aside>
  );
}

/** The top bar: breadcrumbs, compact mode, updates, tasks, notifications and the theme. */
function TopBar({ groups, where }: { groups: NavGroup[]; where: Where }) {
  const { t } = useTranslation("nav");
  const navigate = useNavigate();
  const theme = useTheme();
  const crumbs = breadcrumbs(groups, where, (key: string) => t(key));
  return (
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
  );
}
