import type { EnvironmentStatus } from '../types/backend'

/** A machine with everything installed: the set-up wizard has nothing to do. */
export const READY_ENV: EnvironmentStatus = {
  node_installed: true,
  node_version: 'v22.4.0',
  node_version_ok: true,
  brimhold_installed: true,
  brimhold_version: '2026.1.5',
  config_dir_exists: true,
  ready: true,
  os: 'linux',
}
