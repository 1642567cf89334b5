#pragma once

#include "storage/sqlite_store.h"
