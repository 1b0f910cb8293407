// Records the skills service answers with.

export interface InstallOption {
  id: string
  kind: string
  label: string
  bins: string[]
}

export interface SkillEntry {
  id: string
  name: string
  description: string
  emoji: string | null
  homepage: string | null
  source: string
  bundled: boolean
  eligible: boolean
  disabled: boolean
  tags?: string[]
  required_env: string[]
  required_bins: string[]
  install_options?: InstallOption[]
}

export interface SkillList {
  skills: SkillEntry[]
  total: number
  eligible_count: number
}

export interface SkillConfigEntry {
  enabled?: boolean
  api_key?: string
  env?: Record<string, string>
  config?: unknown
}

export interface SkillDetail extends SkillEntry {
  config: SkillConfigEntry | null
  path: string
  skill_md_content: string | null
  requires_api_key: boolean
  primary_env: string | null
}

export interface SkillRequirements {
  eligible: boolean
  installOptions: InstallOption[]
  missingBins: string[]
  missingEnv: string[]
}

export interface DependencyResult {
  success: boolean
  message: string
  installId: string
}

export interface ArchiveInstallResult {
  success: boolean
  skillId: string | null
  name: string | null
  error: string | null
  warnings: string[]
}

export interface ExportResult {
  success: boolean
  outputPath: string | null
  error: string | null
}
