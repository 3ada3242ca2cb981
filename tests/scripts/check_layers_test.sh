#!/usr/bin/env bash
# The layer check on a small source tree: every upward include, every Qt
# header below ui, every include of a later feature folder and every folder
# missing from the order is reported; allowed includes are not.
set -uo pipefail

checker=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree"/support "$tree"/orvex_engine/io "$tree"/orvex_engine/agents "$tree"/orvex_engine/brain \
  "$tree"/connectors "$tree"/core/base "$tree"/core/run "$tree"/core/gadgets "$tree"/ui/kit "$tree"/ui/shell

cat > "$tree"/support/a.h <<'SRC'
#include <queue>
#include "support/text.h"
#include "core/config.h"
SRC
cat > "$tree"/support/b.cpp <<'SRC'
#  include <QString>
SRC
cat > "$tree"/orvex_engine/io/c.cpp <<'SRC'
#include "support/fs.h"
#include "orvex_engine/io/docx_reader.h"
#include "ui/theme.h"
#include <qtimer.h>
SRC
cat > "$tree"/orvex_engine/agents/f.cpp <<'SRC'
#include "orvex_engine/agents/model_router.h"
#include "orvex_engine/brain/swarm_brain.h"
SRC
cat > "$tree"/orvex_engine/brain/g.cpp <<'SRC'
#include "orvex_engine/agents/model_router.h"
SRC
cat > "$tree"/orvex_engine/brain/h.cpp <<'SRC'
#include "connectors/takeout_importer.h"
SRC
cat > "$tree"/connectors/m.cpp <<'SRC'
#include "support/text.h"
#include "orvex_engine/io/universal_loader.h"
#include "connectors/takeout_importer.h"
#include "core/app_core.h"
#include "ui/main_app.h"
#include <QByteArray>
SRC
cat > "$tree"/core/d.cpp <<'SRC'
#include "connectors/takeout_importer.h"
#include "orvex_engine/engine_settings.h"
#include "core/build_settings.h"
#include "ui/main_app.h"
#include <QtCore/QObject>
// #include "ui/only_a_comment.h"
SRC
cat > "$tree"/ui/e.cpp <<'SRC'
#include "core/app_core.h"
#include <QWidget>
SRC
cat > "$tree"/core/base/n.h <<'SRC'
#include "core/base/prompter.h"
#include "core/run/execution_core.h"
SRC
cat > "$tree"/core/run/o.cpp <<'SRC'
#include "core/base/prompter.h"
#include "core/run/run_context.h"
#include "core/config.h"
SRC
cat > "$tree"/core/p.cpp <<'SRC'
#include "core/run/execution_core.h"
SRC
cat > "$tree"/ui/kit/q.cpp <<'SRC'
#include "ui/shell/main_app.h"
#include "core/run/execution_core.h"
SRC
cat > "$tree"/ui/shell/r.cpp <<'SRC'
#include "ui/kit/theme.h"
SRC

out=$(bash "$checker" "$tree")
rc=$?
fail=0
if [ $rc -ne 1 ]; then
  echo "expected exit 1, got $rc"
  fail=1
fi
for expected in "support/a.h:3:" "support/b.cpp:1:" "orvex_engine/io/c.cpp:3:" "orvex_engine/io/c.cpp:4:" \
                "orvex_engine/agents/f.cpp:2:" "orvex_engine/brain/h.cpp:1:" "connectors/m.cpp:4:" \
                "connectors/m.cpp:5:" "connectors/m.cpp:6:" "core/d.cpp:4:" "core/d.cpp:5:" \
                "core/base/n.h:2:" "core/p.cpp:1:" "ui/kit/q.cpp:1:"; do
  if ! grep -qF "src/$expected" <<<"$out"; then
    echo "not reported: $expected"
    fail=1
  fi
done
for allowed in "support/a.h:1:" "support/a.h:2:" "orvex_engine/io/c.cpp:1:" "orvex_engine/io/c.cpp:2:" \
               "orvex_engine/agents/f.cpp:1:" "orvex_engine/brain/g.cpp" "connectors/m.cpp:1:" "connectors/m.cpp:2:" \
               "connectors/m.cpp:3:" "core/d.cpp:1:" "core/d.cpp:2:" "core/d.cpp:3:" "core/d.cpp:6:" "ui/e.cpp" \
               "core/base/n.h:1:" "core/run/o.cpp" "ui/kit/q.cpp:2:" "ui/shell/r.cpp"; do
  if grep -qF "src/$allowed" <<<"$out"; then
    echo "reported although allowed: $allowed"
    fail=1
  fi
done
if ! grep -qF "core/gadgets is not in the folder order" <<<"$out"; then
  echo "not reported: a folder missing from the order"
  fail=1
fi
if [ $fail -ne 0 ]; then
  echo "--- checker output"
  echo "$out"
  exit 1
fi
echo "layer check self-test passed"
