for f in "$HOME/.claude/CLAUDE.md" "$HOME/.codex/AGENTS.md"; do
  mkdir -p "$(dirname "$f")"
  touch "$f"
  sed -i '/<!-- velto-hostx:start -->/,/<!-- velto-hostx:end -->/d' "$f"
  # Trailing empty lines go, so the block follows one empty line however often it is rewritten.
  sed -i -e :a -e '/^\n*$/{$d;N;ba' -e '}' "$f"
  printf '\n%s' "$doc" >> "$f"
done
