touch "$HOME/.bashrc"
if ! grep -q '# velto-hostx-path$' "$HOME/.bashrc"; then
  printf '%s\n' 'case ":$PATH:" in *":$HOME/.local/bin:"*) ;; *) PATH="$HOME/.local/bin:$PATH" ;; esac # velto-hostx-path' >> "$HOME/.bashrc"
fi
