// Records the channel commands answer with.

export interface ChannelConfig {
  id: string
  channel_type: string
  enabled: boolean
  config: Record<string, unknown>
}

export interface ChannelPluginStatus {
  installed: boolean
  version: string | null
  plugin_name: string | null
}

export interface ChannelTestResult {
  success: boolean
  channel?: string
  message: string
  error: string | null
}
