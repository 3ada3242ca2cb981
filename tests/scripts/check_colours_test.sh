#!/usr/bin/env bash
# The colour check on a small source tree: each way of spelling a colour is
# reported outside the theme files, the theme files, object names, comments and
# the layers below core are not.
set -uo pipefail

checker=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree"/ui/kit "$tree"/ui/table "$tree"/core/base "$tree"/core/monitor "$tree"/support

cat > "$tree"/ui/table/a.cpp <<'SRC'
label->setStyleSheet(text_colour_style(QStringLiteral("#ff6666")));
button->setStyleSheet(main_window_button_style(QStringLiteral("#333")));
line->setStyleSheet(QStringLiteral("background-color: #444;"));
note->setStyleSheet(text_colour_style(QStringLiteral("orange")));
QPen band(Qt::white);
palette.setColor(QPalette::Window, QColor(36, 36, 36));
frame->setStyleSheet(background_style(QStringLiteral("QFrame#cache_row"), QString::fromLatin1(colours::PANEL)));
// "#333" in a comment
auto fine = QStringLiteral("Issue #12 of 3");
SRC
cat > "$tree"/core/monitor/b.cpp <<'SRC'
if (status == RUN_COMPLETED) return "#004400";
if (status == RUN_RUNNING) return colours::RUN_RUNNING;
SRC
cat > "$tree"/ui/kit/theme.h <<'SRC'
inline constexpr const char* PANEL = "#2b2b2b";
SRC
cat > "$tree"/ui/kit/theme.cpp <<'SRC'
palette.setColor(QPalette::Window, QColor(36, 36, 36));
SRC
cat > "$tree"/core/base/colours.h <<'SRC'
inline constexpr const char* RUN_RUNNING = "#444400";
SRC
cat > "$tree"/support/c.cpp <<'SRC'
const char* anchor = "#abc";
SRC

out=$(bash "$checker" "$tree")
rc=$?
fail=0
[ $rc -eq 1 ] || { echo "expected exit 1, got $rc"; fail=1; }
for expected in ui/table/a.cpp:1: ui/table/a.cpp:2: ui/table/a.cpp:3: ui/table/a.cpp:4: ui/table/a.cpp:5: \
  ui/table/a.cpp:6: core/monitor/b.cpp:1:; do
  grep -qF "src/$expected" <<<"$out" || { echo "not reported: $expected"; fail=1; }
done
for allowed in a.cpp:7: a.cpp:8: a.cpp:9: b.cpp:2: src/ui/kit/theme.h: src/ui/kit/theme.cpp: src/core/base/colours.h: src/support/; do
  ! grep -qF "$allowed" <<<"$out" || { echo "reported although allowed: $allowed"; fail=1; }
done
if [ $fail -ne 0 ]; then
  echo "--- checker output"
  echo "$out"
  exit 1
fi
echo "colour check self-test passed"
