// The settings helpers of namespace Quovan::Util in one include: folders and
// the database path, the configuration-file reader, the masked dump, secret
// encryption, storing the sign-in settings and the settings merge.
#pragma once

#include "client/settings/Secrets.h"
#include "client/settings/Dump.h"
#include "client/settings/Merge.h"
#include "client/settings/Paths.h"
#include "client/settings/Store.h"
#include "client/settings/ConfigFile.h"
