// Clients become organisations: the table, the client_id columns, the membership table and the
// constraint and index names that spoke of clients are renamed. Server groups and tags then belong
// to one organisation each, and their names become unique per organisation.
//
// A group (or tag) takes the organisation that holds most of its servers (on a tie the oldest of
// them); a group or tag used by no server takes the oldest organisation. Where a group's or tag's
// servers span several organisations, each other organisation gets its own copy (same name, colour
// and creation time) and its servers move to that copy, so no server is left in a group or tag of
// another organisation; memberships scoped to the group follow their organisation's copy. The
// copies are made after the system-wide name keys are gone and before the per-organisation unique
// indexes are built.
#include "migration/migrations.hpp"

namespace quorindale::migration {

// Renames first and restructures afterwards, so the later statements use the new names throughout.
// Renaming keeps rows, and the foreign keys go on pointing at the renamed tables. Groups and then
// tags pass through the same steps: add a nullable column, fill it, forbid NULL, add the foreign
// key, drop the old name key, split the shared rows and build the new unique index. The renames of
// constraints and indexes have no IF EXISTS, so each old name must match exactly what earlier
// migrations left, or the script stops there.
constinit const Migration m20260615_000046_rename_clients_to_organizations{
    "m20260615_000046_rename_clients_to_organizations",
    R"sql(
ALTER TABLE clients RENAME TO organizations;
ALTER TABLE servers RENAME COLUMN client_id TO organization_id;
ALTER TABLE alert_rules RENAME COLUMN client_id TO organization_id;
ALTER TABLE notification_channels RENAME COLUMN client_id TO organization_id;
ALTER TABLE push_subscriptions RENAME COLUMN client_id TO organization_id;
ALTER TABLE user_client_memberships RENAME TO user_organization_memberships;
ALTER TABLE user_organization_memberships RENAME COLUMN client_id TO organization_id;

ALTER TABLE servers RENAME CONSTRAINT servers_client_id_fkey TO servers_organization_id_fkey;
ALTER TABLE alert_rules RENAME CONSTRAINT alert_rules_client_id_fkey TO alert_rules_organization_id_fkey;
ALTER TABLE notification_channels RENAME CONSTRAINT notification_channels_client_id_fkey TO notification_channels_organization_id_fkey;
ALTER TABLE push_subscriptions RENAME CONSTRAINT push_subscriptions_client_id_fkey TO push_subscriptions_organization_id_fkey;
ALTER TABLE user_organization_memberships RENAME CONSTRAINT fk_ucm_client TO fk_uom_organization;
ALTER TABLE user_organization_memberships RENAME CONSTRAINT fk_ucm_user TO fk_uom_user;
ALTER TABLE user_resource_scopes RENAME CONSTRAINT fk_urs_membership TO fk_urs_membership_org;

ALTER INDEX idx_servers_client_hostname RENAME TO idx_servers_organization_hostname;
ALTER INDEX idx_notification_channels_client RENAME TO idx_notification_channels_organization;
ALTER INDEX idx_push_subscriptions_client RENAME TO idx_push_subscriptions_organization;
ALTER INDEX idx_ucm_user_client RENAME TO idx_uom_user_organization;
ALTER INDEX idx_ucm_user RENAME TO idx_uom_user;
ALTER INDEX idx_ucm_client RENAME TO idx_uom_organization;

ALTER TABLE user_organization_memberships RENAME CONSTRAINT user_client_memberships_role_check TO user_organization_memberships_role_check;

ALTER TABLE server_groups ADD COLUMN organization_id UUID;
UPDATE server_groups sg SET organization_id = ( SELECT s.organization_id FROM servers s JOIN organizations o ON o.id = s.organization_id WHERE s.group_id = sg.id GROUP BY s.organization_id, o.created_at ORDER BY count(*) DESC, o.created_at ASC, s.organization_id LIMIT 1 );
UPDATE server_groups SET organization_id = ( SELECT id FROM organizations ORDER BY created_at ASC LIMIT 1 ) WHERE organization_id IS NULL;
ALTER TABLE server_groups ALTER COLUMN organization_id SET NOT NULL;
ALTER TABLE server_groups ADD CONSTRAINT server_groups_organization_id_fkey FOREIGN KEY (organization_id) REFERENCES organizations(id) ON DELETE CASCADE;
ALTER TABLE server_groups DROP CONSTRAINT IF EXISTS server_groups_name_key;
DO $$
DECLARE
  r RECORD;
  copy_id UUID;
BEGIN
  FOR r IN
    SELECT DISTINCT s.group_id, s.organization_id
      FROM servers s JOIN server_groups sg ON sg.id = s.group_id
     WHERE s.organization_id <> sg.organization_id
  LOOP
    copy_id := gen_random_uuid();
    INSERT INTO server_groups (id, name, color, description, created_at, organization_id)
      SELECT copy_id, name, color, description, created_at, r.organization_id
        FROM server_groups WHERE id = r.group_id;
    UPDATE servers SET group_id = copy_id
     WHERE group_id = r.group_id AND organization_id = r.organization_id;
    UPDATE user_resource_scopes urs SET resource_id = copy_id
      FROM user_organization_memberships m
     WHERE m.id = urs.membership_id AND m.organization_id = r.organization_id
       AND urs.scope_type = 'server_group' AND urs.resource_id = r.group_id;
  END LOOP;
END $$;
CREATE UNIQUE INDEX idx_server_groups_org_name ON server_groups (organization_id, name);

ALTER TABLE tags ADD COLUMN organization_id UUID;
UPDATE tags t SET organization_id = ( SELECT s.organization_id FROM server_tags st JOIN servers s ON s.id = st.server_id JOIN organizations o ON o.id = s.organization_id WHERE st.tag_id = t.id GROUP BY s.organization_id, o.created_at ORDER BY count(*) DESC, o.created_at ASC, s.organization_id LIMIT 1 );
UPDATE tags SET organization_id = ( SELECT id FROM organizations ORDER BY created_at ASC LIMIT 1 ) WHERE organization_id IS NULL;
ALTER TABLE tags ALTER COLUMN organization_id SET NOT NULL;
ALTER TABLE tags ADD CONSTRAINT tags_organization_id_fkey FOREIGN KEY (organization_id) REFERENCES organizations(id) ON DELETE CASCADE;
ALTER TABLE tags DROP CONSTRAINT IF EXISTS tags_name_key;
DO $$
DECLARE
  r RECORD;
  copy_id UUID;
BEGIN
  FOR r IN
    SELECT DISTINCT st.tag_id, s.organization_id
      FROM server_tags st
      JOIN servers s ON s.id = st.server_id
      JOIN tags t ON t.id = st.tag_id
     WHERE s.organization_id <> t.organization_id
  LOOP
    copy_id := gen_random_uuid();
    INSERT INTO tags (id, name, color, created_at, organization_id)
      SELECT copy_id, name, color, created_at, r.organization_id
        FROM tags WHERE id = r.tag_id;
    UPDATE server_tags st SET tag_id = copy_id
      FROM servers s
     WHERE s.id = st.server_id AND st.tag_id = r.tag_id AND s.organization_id = r.organization_id;
  END LOOP;
END $$;
CREATE UNIQUE INDEX idx_tags_org_name ON tags (organization_id, name);
)sql",
    R"sql(
DROP INDEX IF EXISTS idx_tags_org_name;
ALTER TABLE tags DROP CONSTRAINT IF EXISTS tags_organization_id_fkey;
ALTER TABLE tags DROP COLUMN IF EXISTS organization_id;
CREATE UNIQUE INDEX tags_name_key ON tags (name);

DROP INDEX IF EXISTS idx_server_groups_org_name;
ALTER TABLE server_groups DROP CONSTRAINT IF EXISTS server_groups_organization_id_fkey;
ALTER TABLE server_groups DROP COLUMN IF EXISTS organization_id;
CREATE UNIQUE INDEX server_groups_name_key ON server_groups (name);

ALTER INDEX idx_uom_organization RENAME TO idx_ucm_client;
ALTER INDEX idx_uom_user RENAME TO idx_ucm_user;
ALTER INDEX idx_uom_user_organization RENAME TO idx_ucm_user_client;
ALTER INDEX idx_push_subscriptions_organization RENAME TO idx_push_subscriptions_client;
ALTER INDEX idx_notification_channels_organization RENAME TO idx_notification_channels_client;
ALTER INDEX idx_servers_organization_hostname RENAME TO idx_servers_client_hostname;

ALTER TABLE user_organization_memberships RENAME CONSTRAINT user_organization_memberships_role_check TO user_client_memberships_role_check;
ALTER TABLE user_resource_scopes RENAME CONSTRAINT fk_urs_membership_org TO fk_urs_membership;
ALTER TABLE user_organization_memberships RENAME CONSTRAINT fk_uom_user TO fk_ucm_user;
ALTER TABLE user_organization_memberships RENAME CONSTRAINT fk_uom_organization TO fk_ucm_client;
ALTER TABLE push_subscriptions RENAME CONSTRAINT push_subscriptions_organization_id_fkey TO push_subscriptions_client_id_fkey;
ALTER TABLE notification_channels RENAME CONSTRAINT notification_channels_organization_id_fkey TO notification_channels_client_id_fkey;
ALTER TABLE alert_rules RENAME CONSTRAINT alert_rules_organization_id_fkey TO alert_rules_client_id_fkey;
ALTER TABLE servers RENAME CONSTRAINT servers_organization_id_fkey TO servers_client_id_fkey;

ALTER TABLE user_organization_memberships RENAME COLUMN organization_id TO client_id;
ALTER TABLE user_organization_memberships RENAME TO user_client_memberships;
ALTER TABLE push_subscriptions RENAME COLUMN organization_id TO client_id;
ALTER TABLE notification_channels RENAME COLUMN organization_id TO client_id;
ALTER TABLE alert_rules RENAME COLUMN organization_id TO client_id;
ALTER TABLE servers RENAME COLUMN organization_id TO client_id;
ALTER TABLE organizations RENAME TO clients;
)sql"};

}  // namespace quorindale::migration
