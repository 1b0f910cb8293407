// Records the back end answers with, as the shell and pages read them.

export interface InstallResult {
  success: boolean
  message: string
  error: string | null
}

export interface EnvironmentStatus {
  node_installed: boolean
  node_version: string | null
  node_version_ok: boolean
  brimhold_installed: boolean
  brimhold_version: string | null
  config_dir_exists: boolean
  ready: boolean
  os: string
}

export interface ServiceStatus {
  running: boolean
  pid: number | null
  port: number
  uptime_seconds: number | null
  memory_mb: number | null
  cpu_percent: number | null
}

export interface SystemInfoReport {
  os: string
  os_version: string
  arch: string
  brimhold_installed: boolean
  brimhold_version: string | null
  node_version: string | null
  config_dir: string
}

export interface GatewayUpdateCheck {
  update_available: boolean
  current_version: string | null
  latest_version: string | null
  error: string | null
}

export interface UpdateConfig {
  mode: string
  check_on_startup: boolean
  last_check_time: string | null
  skipped_version: string | null
}

export interface UpdateCheckResult {
  update_available: boolean
  current_version: string
  latest_version: string | null
  release_notes: string | null
  download_url: string | null
  file_size: number
  error: string | null
}

export interface DownloadProgress {
  downloaded: number
  total: number
  percentage: number
  speed: string
}

export interface AppVersionInfo {
  version: string
}
