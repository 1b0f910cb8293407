// The set-up, service and diagnostics commands that the shell and pages send
// straight through the bridge, unlogged, each with its answer type.
import { invoke } from '../bridge'
import type { EnvironmentStatus, GatewayUpdateCheck, InstallResult, ServiceStatus } from '../../types/backend'
import type { DoctorCheck, FixResult } from '../../types/diagnostics'

export type InstallKind = 'nodejs' | 'brimhold'

export const checkEnvironment = () => invoke<EnvironmentStatus>('check_environment')
export const getServiceStatus = () => invoke<ServiceStatus>('get_service_status')
export const getLogLines = (lines: number) => invoke<string[]>('get_logs', { lines })
export const runDoctor = () => invoke<DoctorCheck[]>('run_doctor')
export const runBrimholdFix = () => invoke<FixResult>('run_brimhold_fix')
export const installNodejs = () => invoke<InstallResult>('install_nodejs')
export const installBrimhold = () => invoke<InstallResult>('install_brimhold')
export const initBrimholdConfig = () => invoke<InstallResult>('init_brimhold_config')
export const openInstallTerminal = (installType: InstallKind) => invoke<string>('open_install_terminal', { installType })
export const checkBrimholdUpdate = () => invoke<GatewayUpdateCheck>('check_brimhold_update')
export const updateBrimhold = () => invoke<InstallResult>('update_brimhold')
export const uninstallBrimhold = () => invoke<InstallResult>('uninstall_brimhold')
/** The gateway's own control page, its token in the address. */
export const getDashboardUrl = () => invoke<string>('get_dashboard_url')
