#pragma once

// The shared value types and ports the core is written against, named as core's own vocabulary.

#include "common/LocalTime.h"
#include "common/Result.h"
#include "ports/Clock.h"
#include "ports/CredentialStore.h"
#include "ports/IconRenderer.h"
#include "ports/InputSource.h"
#include "ports/Notifier.h"
#include "ports/Opener.h"
#include "ports/Permissions.h"
#include "ports/Shell.h"

namespace kelvora::core {

using common::Error;
using common::formatDuration;
using common::LocalDateHour;
using common::localDateHour;
using common::localMidnightMs;
using common::localWeekStartMs;
using common::Result;
using common::success;

using ports::Clock;
using ports::CredentialStore;
using ports::IconRenderer;
using ports::InputEvent;
using ports::InputEventType;
using ports::InputSource;
using ports::kindName;
using ports::MenuItem;
using ports::Notification;
using ports::NotificationAction;
using ports::Notifier;
using ports::Opener;
using ports::PermissionKind;
using ports::Permissions;
using ports::RgbaImage;
using ports::Shell;
using ports::SystemClock;
using ports::TrayState;
using ports::TrayText;
using ports::WindowAction;

}  // namespace kelvora::core
