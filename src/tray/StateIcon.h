#pragma once

#include "ports/Shell.h"

namespace kelvora::tray {

/// Draws the square tray icon for `state` at `size` x `size` pixels (8-bit RGBA, straight alpha): the
/// logo badge (a dark rounded square with a white upward double chevron) with a mark at its lower
/// right that tells the state at a glance:
/// - signed out: the badge in grey, no mark;
/// - stopped: the badge, no mark;
/// - running: a green disc with a white play triangle;
/// - on a break: an amber disc with two white pause bars.
/// The mark carries a light ring so that it stands out on dark and light panels alike. Drawn from
/// the shapes' geometry with 4 x 4 samples per pixel, so every size is sharp. `size` is clamped to
/// 1..1024. Pure and thread-safe.
ports::RgbaImage drawStateIcon(ports::TrayState state, int size);

}  // namespace kelvora::tray
