/** How long the "ready" view stays before the wizard reports completion. */
export const COMPLETE_DELAY_MS = 1500

/** The Node.js project's own download page, for installing by hand. */
export const NODE_DOWNLOAD_URL = 'https://nodejs.org/en/download'

export const TERMINAL_FALLBACK_MESSAGE = '已打开安装终端，请在终端中完成安装后点击"重新检查"'
