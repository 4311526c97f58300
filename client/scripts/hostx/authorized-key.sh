umask 077
mkdir -p "$HOME/.ssh"
touch "$HOME/.ssh/authorized_keys"
sed -i '/ velto-host$/d' "$HOME/.ssh/authorized_keys"
printf '%s\n' "$key_line" >> "$HOME/.ssh/authorized_keys"
umask 022
