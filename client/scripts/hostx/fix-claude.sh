# Points ~/.local/bin/claude at the newest working version file when the link broke.
fix_claude() {
  local link="$HOME/.local/bin/claude" vdir="$HOME/.local/share/claude/versions" f
  [ -e "$link" ] && return 0
  [ -L "$link" ] || [ -d "$vdir" ] || return 1
  while IFS= read -r f; do
    [ -f "$vdir/$f" ] && [ ! -L "$vdir/$f" ] && [ -s "$vdir/$f" ] && [ -x "$vdir/$f" ] || continue
    timeout 30 "$vdir/$f" --version >/dev/null 2>&1 || continue
    mkdir -p "$HOME/.local/bin" && ln -sfn "$vdir/$f" "$link" || return 1
    logm "claude 的链接断了，已接回 $f（不用重装）"
    hash -r
    return 0
  done < <(ls -t "$vdir" 2>/dev/null)
  return 1
}
