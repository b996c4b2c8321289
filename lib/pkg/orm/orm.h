// The ORM: record conventions, the database handle, queries, migration and generic operations.
#pragma once

#include "lib/pkg/orm/db.h"
#include "lib/pkg/orm/engine.h"
#include "lib/pkg/orm/error.h"
#include "lib/pkg/orm/model.h"
#include "lib/pkg/orm/query.h"
#include "lib/pkg/orm/schema.h"
#include "lib/pkg/orm/time.h"
#include "lib/pkg/orm/value.h"
