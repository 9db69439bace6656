// Browser push subscriptions get the user who made them: only that user may remove one. Rows of
// before have no owner; removing those is left to global administrators.
#include "migration/migrations.hpp"

namespace quorindale::migration {

constinit const Migration m20260824_000057_push_subscription_owner{
    "m20260824_000057_push_subscription_owner",
    R"sql(
ALTER TABLE "push_subscriptions" ADD COLUMN "user_id" uuid NULL;
ALTER TABLE "push_subscriptions" ADD CONSTRAINT "push_subscriptions_user_id_fkey"
  FOREIGN KEY ("user_id") REFERENCES "users" ("id") ON DELETE CASCADE;
CREATE INDEX "idx_push_subscriptions_user" ON "push_subscriptions" ("user_id");
)sql",
    R"sql(
DROP INDEX "idx_push_subscriptions_user";
ALTER TABLE "push_subscriptions" DROP CONSTRAINT "push_subscriptions_user_id_fkey";
ALTER TABLE "push_subscriptions" DROP COLUMN "user_id";
)sql",
};

}  // namespace quorindale::migration
