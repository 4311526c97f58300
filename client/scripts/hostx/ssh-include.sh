# `ssh host` and `ssh host-script` work without -F: the user's own SSH configuration
# reads the link's first. The line goes at the top, outside any Host or Match block of
# the user's, and only once; the user's lines stay as they are, and a configuration
# that is a symbolic link stays one.
umask 077
mkdir -p "$HOME/.ssh"
ssh_include='Include ~/.velto/host/config'
if [ ! -s "$HOME/.ssh/config" ]; then
  printf '%s\n' "$ssh_include" >> "$HOME/.ssh/config"
elif ! grep -qxF "$ssh_include" "$HOME/.ssh/config"; then
  sed -i --follow-symlinks "1i $ssh_include" "$HOME/.ssh/config"
fi
umask 022
