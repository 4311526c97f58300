set -u
d="$HOME/.velto/host"
if [ -f "$d/mount" ]; then
  m=$(cat "$d/mount")
  fusermount3 -u "$m" 2>/dev/null || fusermount -u "$m" 2>/dev/null || true
  rmdir "$m" 2>/dev/null || true
fi
if [ -d "$HOME/HostProjects" ]; then
  for p in "$HOME"/HostProjects/*/; do
    [ -d "$p" ] || continue
    if mountpoint -q "$p"; then
      fusermount3 -uz "$p" 2>/dev/null || fusermount -uz "$p" 2>/dev/null || true
    fi
    rmdir "$p" 2>/dev/null || true
  done
  rmdir "$HOME/HostProjects" 2>/dev/null || true
fi
ssh -F "$d/config" -O exit host >/dev/null 2>&1 || true
pkill -u "$(id -u)" -f "$d/prepare" 2>/dev/null || true
rm -rf "$d" "$HOME/.local/bin/hostx"
[ -f "$HOME/.ssh/authorized_keys" ] && sed -i '/ velto-host$/d' "$HOME/.ssh/authorized_keys"
[ -f "$HOME/.bashrc" ] && sed -i '/# velto-hostx-path$/d' "$HOME/.bashrc"
[ -f "$HOME/.ssh/config" ] && sed -i --follow-symlinks '\|^Include ~/\.velto/host/config$|d' "$HOME/.ssh/config"
for f in "$HOME/.claude/CLAUDE.md" "$HOME/.codex/AGENTS.md"; do
  [ -f "$f" ] && sed -i '/<!-- velto-hostx:start -->/,/<!-- velto-hostx:end -->/d' "$f"
done
exit 0
