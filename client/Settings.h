// The settings helpers of namespace Quovan::Util in one include: folders and
// the database path, the configuration-file reader, the masked dump, secret
// encryption, storing the sign-in settings and the settings merge.
#pragma once

#include "client/SettingsCrypto.h"
#include "client/SettingsDump.h"
#include "client/SettingsMerge.h"
#include "client/SettingsPaths.h"
#include "client/SettingsStore.h"
#include "client/SettingsXml.h"
