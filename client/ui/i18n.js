// The page's texts in Chinese (the default) and English, and the language switch.
// Keys are dotted: page first, then purpose. Values are plain text with {name}
// placeholders; the few that carry markup (<b>) are inserted as HTML, so a value
// here must never hold text that came from outside the page.
'use strict';

const I18N = {
  zh: {
    'app.loading': '正在启动…',
    'nav.console': '控制台',
    'nav.chat': '对话',
    'nav.proxy': '代理服务',
    'nav.billing': '订阅与账单',
    'nav.settings': '设置',
    'nav.label': '主导航',
    'hdr.home': '回到控制台',
    'hdr.version': '版本 {v}',
    'fmt.paren': '（{s}）',
    'common.cancel': '取消',
    'common.ok': '确定',
    'common.close': '关闭',
    'win.min': '最小化',
    'win.max': '最大化',
    'win.close': '关闭',

    'auth.hero': '专属于你的虚拟机，准备就绪',
    'auth.s1': '登录',
    'auth.s1d': '网络配置自动下发，不用自己导入',
    'auth.s2': '一键安装',
    'auth.s2d': '全程自动，约 10–20 分钟',
    'auth.s3': '打开虚拟机',
    'auth.s3d': '软件已装好，网络已连通',
    'auth.legal': '隐私政策 · 用户协议',
    'auth.tab_login': '登录',
    'auth.tab_register': '注册',
    'auth.create': '创建账号',
    'auth.welcome': '欢迎回来',
    'auth.sub': '登录后会自动为你准备虚拟机和网络。',
    'auth.email': '邮箱',
    'auth.password': '密码',
    'auth.pw_ph': '至少 8 位',
    'auth.submit_reg': '注册并登录',
    'auth.advanced': '高级设置',
    'auth.server': '服务器地址',
    'auth.expired': '登录已过期，请重新登录',
    'auth.lang': '界面语言',
    'busy.signing_in': '登录中',
    'busy.release': '正在解除占用…',

    'boot.title': '连接不上服务器？',
    'boot.code': '配置码',
    'boot.hint': '客户端会自动换用备用地址。都连不上时，把客服或用户群里发的配置码（以 velto1. 开头）粘贴到这里。',
    'boot.apply': '使用配置码',
    'boot.switched': '已换到 {url}',
    'boot.unreachable': '配置码有效，已保存；里面的地址现在都连不上，稍后会自动再试。',

    'logout.title': '退出登录？',
    'logout.p': '退出登录后，{cond}，重新登录后自动恢复。你的虚拟机、订阅和里面的数据都不会丢。',
    'logout.cond_n': '现在运行中的 <b>{n} 台虚拟机会立刻断网</b>（保护机制）',
    'logout.cond_0': '虚拟机将无法联网',
    'logout.btn': '退出登录',

    'set.title': '设置',
    'set.g_account': '账号',
    'set.g_vms': '虚拟机',
    'set.g_chat': '对话',
    'set.g_notify': '通知',
    'set.g_general': '通用',
    'set.g_about': '关于与帮助',
    'set.account': '账号',
    'set.c_general': '界面与窗口',
    'set.signed_in': '已登录',
    'set.logout': '退出登录…',
    'set.pw_title': '登录密码',
    'set.pw_sub': '修改后，其他电脑上的登录将退出。',
    'set.pw_btn': '修改密码',
    'set.kw_account': '账号 邮箱 登录 退出 注销 订阅 账单 用户 ID',
    'set.kw_pw': '密码 修改密码 更改密码 登录密码 改密码 password',
    'set.lang_title': '界面语言',
    'set.lang_sub': '默认中文。',
    'set.theme': '外观',
    'set.theme_system': '跟随系统',
    'set.theme_light': '浅色',
    'set.theme_dark': '深色',
    'set.font_ui': '界面字体',
    'set.font_code': '代码字体',
    'set.font_default': '默认',
    'set.font_default_ui': 'Inter + 思源黑体（内置）',
    'set.font_default_code': 'JetBrains Mono（内置）',
    'set.font_all': '显示全部字体',
    'set.font_search': '搜索字体',
    'set.font_loading': '正在读取系统字体…',
    'set.font_none': '没有匹配的字体',
    'set.zoom': '界面字号',
    'set.zoom_09': '小',
    'set.zoom_1': '标准',
    'set.zoom_11': '大',
    'set.zoom_125': '特大',

    'close.title': '关闭窗口',
    'close.tray_mac': '隐藏窗口（程序坞里还在）',
    'close.tray': '隐藏到任务栏托盘',
    'close.quit': '退出主程序',
    'close.hint': '隐藏后虚拟机和网络照常运行；退出主程序会让运行中的虚拟机断网。',
    'close.remember': '不再提醒我',
    'quit.title': '退出 VELTO？',
    'quit.p_n': '现在有 <b>{n} 台虚拟机</b>正在运行。退出客户端后，它们会<b>立刻断网</b>（这是保护机制，避免泄露你的真实网络）；重新打开客户端后会自动恢复。',
    'quit.minimize': '只想收起窗口？关掉窗口即可，虚拟机照常联网。',
    'quit.p_0': '确定要退出 VELTO 吗？',
    'quit.btn': '退出客户端',

    'id.user': '用户 ID',
    'id.vm': '虚拟机 ID',
    'id.sub': '订阅 ID',
    'id.order': '订单号',
    'id.install': '安装 ID',
    'id.copy': '复制{what}（联系客服时发给我们，后台能直接搜到）',
    'id.copied': '已复制',

    'pw.title': '修改密码',
    'pw.p': '这台电脑保持登录。其他电脑上的客户端将退出登录，那里运行中的虚拟机会断网，使用新密码重新登录后自动恢复。',
    'pw.cur': '当前密码',
    'pw.new': '新密码',
    'pw.new2': '确认新密码',
    'pw.go': '确认修改',
    'pw.done': '密码已修改',
    'pw.err_cur': '请输入当前密码',
    'pw.err_short': '新密码至少 8 位',
    'pw.err_long': '新密码最长 128 位',
    'pw.err_same': '新密码不能与当前密码相同',
    'pw.err_diff': '两次输入的新密码不一致',
    'pw.err_bad': '当前密码错误',
    'pw.err_na': '修改密码暂不可用，请稍后再试',

    'rel.title': '解除「{name}」的占用？',
    'rel.p': '服务器上会移除这台虚拟机的网络授权，它占的数量空出来。订阅不受影响。',
    'rel.box': '这台虚拟机 {d} 创建，不在这台电脑上。如果它还在另一台电脑上使用，解除后那边会断网，需要在那边删除后重新创建。',
    'rel.btn': '解除占用',

    'empty.title': '还没有可用的虚拟机',
    'empty.p': '购买后，客户端会为你一键准备好专属虚拟机和网络。',
    'setup.title': '准备创建你的虚拟机',
    'setup.sub': '先检查这台电脑能不能顺利运行虚拟机。',
    'setup.checking': '正在检测…',
    'setup.recheck': '重新检测',
    'setup.failed': '环境检测没能完成：{msg}',
    'setup.create': '创建虚拟机',
    'pre.os': '操作系统',
    'pre.virt': 'CPU 虚拟化',
    'pre.ram': '内存',
    'pre.disk': '磁盘空间',
    'pre.velto': 'Corvane',
    'dash.title': '我的虚拟机',
    'dash.running': '运行中',
    'dash.stopped': '未运行',

    'toast.released': '已解除占用，可以新建虚拟机了',
    'toast.cancelled': '已取消',
    'toast.copy_manual': '复制失败，请手动选中后复制',
  },

  en: {
    'app.loading': 'Starting…',
    'nav.console': 'Console',
    'nav.chat': 'Chat',
    'nav.proxy': 'Proxy',
    'nav.billing': 'Billing',
    'nav.settings': 'Settings',
    'nav.label': 'Main navigation',
    'hdr.home': 'Back to the console',
    'hdr.version': 'Version {v}',
    'fmt.paren': ' ({s})',
    'common.cancel': 'Cancel',
    'common.ok': 'OK',
    'common.close': 'Close',
    'win.min': 'Minimize',
    'win.max': 'Maximize',
    'win.close': 'Close',

    'auth.hero': 'Your private virtual machine, ready to go',
    'auth.s1': 'Sign in',
    'auth.s1d': 'Network settings are delivered automatically, nothing to import',
    'auth.s2': 'One-click install',
    'auth.s2d': 'Fully automatic, about 10–20 minutes',
    'auth.s3': 'Open your VM',
    'auth.s3d': 'Software installed, network connected',
    'auth.legal': 'Privacy Policy · Terms of Use',
    'auth.tab_login': 'Sign in',
    'auth.tab_register': 'Sign up',
    'auth.create': 'Create your account',
    'auth.welcome': 'Welcome back',
    'auth.sub': 'After signing in, your virtual machine and network are prepared for you automatically.',
    'auth.email': 'Email',
    'auth.password': 'Password',
    'auth.pw_ph': 'At least 8 characters',
    'auth.submit_reg': 'Sign up and sign in',
    'auth.advanced': 'Advanced',
    'auth.server': 'Server address',
    'auth.expired': 'Your session has expired. Please sign in again.',
    'auth.lang': 'Language',
    'busy.signing_in': 'Signing in',
    'busy.release': 'Releasing…',

    'boot.title': "Can't reach the server?",
    'boot.code': 'Configuration code',
    'boot.hint': 'The client switches to backup addresses automatically. If none work, paste the configuration code (starting with velto1.) from support or the user group here.',
    'boot.apply': 'Use code',
    'boot.switched': 'Switched to {url}',
    'boot.unreachable': 'The code is valid and was saved, but none of its addresses can be reached right now. The client will retry later.',

    'logout.title': 'Sign out?',
    'logout.p': 'After you sign out, {cond}; everything recovers automatically when you sign back in. Your virtual machines, subscriptions and the data inside are not lost.',
    'logout.cond_n': 'the <b>{n} running virtual machines will go offline immediately</b> (a protection mechanism)',
    'logout.cond_0': 'virtual machines will have no internet access',
    'logout.btn': 'Sign out',

    'set.title': 'Settings',
    'set.g_account': 'Account',
    'set.g_vms': 'Virtual machines',
    'set.g_chat': 'Chat',
    'set.g_notify': 'Notifications',
    'set.g_general': 'General',
    'set.g_about': 'About & help',
    'set.account': 'Account',
    'set.c_general': 'Interface & window',
    'set.signed_in': 'Signed in',
    'set.logout': 'Sign out…',
    'set.pw_title': 'Password',
    'set.pw_sub': 'After you change it, other computers are signed out.',
    'set.pw_btn': 'Change password',
    'set.kw_account': 'account email sign in sign out log out subscription billing user ID',
    'set.kw_pw': 'password change password sign-in password',
    'set.lang_title': 'Language',
    'set.lang_sub': 'Chinese by default.',
    'set.theme': 'Appearance',
    'set.theme_system': 'System',
    'set.theme_light': 'Light',
    'set.theme_dark': 'Dark',
    'set.font_ui': 'Interface font',
    'set.font_code': 'Code font',
    'set.font_default': 'Default',
    'set.font_default_ui': 'Inter + Noto Sans SC (built in)',
    'set.font_default_code': 'JetBrains Mono (built in)',
    'set.font_all': 'Show all fonts',
    'set.font_search': 'Search fonts',
    'set.font_loading': 'Reading the system fonts…',
    'set.font_none': 'No matching fonts',
    'set.zoom': 'Text size',
    'set.zoom_09': 'Small',
    'set.zoom_1': 'Standard',
    'set.zoom_11': 'Large',
    'set.zoom_125': 'Extra large',

    'close.title': 'Close window',
    'close.tray_mac': 'Hide the window (stays in the Dock)',
    'close.tray': 'Hide to the tray',
    'close.quit': 'Quit the app',
    'close.hint': 'While hidden, virtual machines and their network keep running; quitting takes running virtual machines offline.',
    'close.remember': "Don't ask again",
    'quit.title': 'Quit VELTO?',
    'quit.p_n': '<b>{n} virtual machines</b> are running. After you quit, they <b>go offline immediately</b> (a protection that keeps your real network from leaking); they recover automatically when you open the client again.',
    'quit.minimize': 'Only want the window out of the way? Close it; the virtual machines stay online.',
    'quit.p_0': 'Do you want to quit VELTO?',
    'quit.btn': 'Quit',

    'id.user': 'User ID',
    'id.vm': 'VM ID',
    'id.sub': 'Subscription ID',
    'id.order': 'Order number',
    'id.install': 'Install ID',
    'id.copy': 'Copy the {what} (send it to support; we can look it up directly)',
    'id.copied': 'Copied',

    'pw.title': 'Change password',
    'pw.p': 'This computer stays signed in. The client on other computers is signed out and their running virtual machines go offline; they recover automatically after signing in with the new password.',
    'pw.cur': 'Current password',
    'pw.new': 'New password',
    'pw.new2': 'Confirm new password',
    'pw.go': 'Change password',
    'pw.done': 'Password changed',
    'pw.err_cur': 'Enter your current password',
    'pw.err_short': 'The new password must be at least 8 characters',
    'pw.err_long': 'The new password can be at most 128 characters',
    'pw.err_same': 'The new password must be different from the current one',
    'pw.err_diff': 'The new passwords do not match',
    'pw.err_bad': 'The current password is incorrect',
    'pw.err_na': 'Changing the password is unavailable right now. Try again later.',

    'rel.title': 'Release the slot used by "{name}"?',
    'rel.p': "The server removes this virtual machine's network authorization and its slot becomes free. The subscription is not affected.",
    'rel.box': 'This virtual machine was created {d} and is not on this computer. If it is still used on another computer, it loses network access there and has to be deleted and recreated.',
    'rel.btn': 'Release slot',

    'empty.title': 'No virtual machine yet',
    'empty.p': 'Once you have a plan, the client prepares your private virtual machine and its network in one click.',
    'setup.title': 'Get ready to create your virtual machine',
    'setup.sub': 'First, a check that this computer can run a virtual machine well.',
    'setup.checking': 'Checking…',
    'setup.recheck': 'Check again',
    'setup.failed': 'The check could not finish: {msg}',
    'setup.create': 'Create virtual machine',
    'pre.os': 'Operating system',
    'pre.virt': 'CPU virtualization',
    'pre.ram': 'Memory',
    'pre.disk': 'Disk space',
    'pre.velto': 'Corvane',
    'dash.title': 'My virtual machines',
    'dash.running': 'Running',
    'dash.stopped': 'Not running',

    'toast.released': 'Slot released, you can create a virtual machine now',
    'toast.cancelled': 'Cancelled',
    'toast.copy_manual': 'Copying failed; select the text and copy it by hand',
  },
};

// The user's choice: only a stored "en" selects English; the system language is
// never followed.
function langChoice() {
  return store.get('velto.lang') === 'en' ? 'en' : 'zh';
}

let LANG = langChoice();

function curLang() {
  return LANG;
}

function applyLang() {
  document.documentElement.setAttribute('lang', LANG === 'en' ? 'en' : 'zh-CN');
}

function setLang(lang) {
  LANG = lang === 'en' ? 'en' : 'zh';
  store.set('velto.lang', LANG);
  applyLang();
  window.dispatchEvent(new Event('velto-lang'));
}

function hasText(key) {
  return I18N[LANG][key] !== undefined || I18N.zh[key] !== undefined;
}

// The text of `key` in the current language, else in Chinese, else the key itself.
// With `params`, each {name} whose name is a parameter is replaced by its text.
function t(key, params) {
  let value = I18N[LANG][key];
  if (value === undefined) value = I18N.zh[key];
  if (value === undefined) {
    console.warn('[i18n] missing key', key);
    return key;
  }
  if (!params) return value;
  return value.replace(/\{(\w+)\}/g, (whole, name) =>
    Object.prototype.hasOwnProperty.call(params, name) ? (params[name] == null ? '' : String(params[name])) : whole);
}

applyLang();
