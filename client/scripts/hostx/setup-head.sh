set -u
umask 077
d="$HOME/.velto/host"
if [ -f "$d/mount" ]; then
  old_mount=$(cat "$d/mount")
  fusermount3 -u "$old_mount" 2>/dev/null || fusermount -u "$old_mount" 2>/dev/null || true
fi
ssh -F "$d/config" -O exit host >/dev/null 2>&1 || true
rm -f "$d"/mux-* "$d/mount"
mkdir -p "$d" "$HOME/.local/bin"
