// Placeholder page: calls one command and lists the page events it receives.
const { invoke, listen } = window.__VELTO_IPC__;

const EVENTS = ['log', 'progress', 'client-update', 'client-update-applying', 'hp-changed', 'net-unstable',
  'poll-tick', 'chat-ev', 'chat-states', 'chat-open', 'fusion-progress', 'feishu-scan', 'confirm-close',
  'confirm-quit'];

const list = document.getElementById('events');
for (const name of EVENTS) {
  listen(name, ({ event, payload }) => {
    const item = document.createElement('li');
    item.textContent = event + ' ' + JSON.stringify(payload);
    list.append(item);
  });
}

const wire = (command) => {
  const out = document.getElementById(command.replaceAll('_', '-') + '-value');
  document.getElementById(command.replaceAll('_', '-')).addEventListener('click', async () => {
    try {
      const value = await invoke(command);
      out.textContent = typeof value === 'string' ? value : JSON.stringify(value);
    } catch (e) {
      out.textContent = 'error: ' + e;
    }
  });
};
wire('install_id');
wire('cancel_task');
