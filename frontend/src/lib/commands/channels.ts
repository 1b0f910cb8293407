// Records the channel commands answer with, and the calls the channels page
// sends straight through the bridge.
import { invoke } from '../bridge'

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

/** Which plug-in the check and install calls mean; none means the back end's default. */
export interface PluginArgs {
  pluginName?: string
}

export const getChannelsConfig = () => invoke<ChannelConfig[]>('get_channels_config')
/**
 * Sets the settings in `config` (a null removes one); settings not sent stay
 * as stored. Answers "<type> 配置已保存", followed by one line per test target
 * that could not be written to the env file.
 */
export const saveChannelConfig = (channel: ChannelConfig) => invoke<string>('save_channel_config', { channel })
export const clearChannelConfig = (channelId: string) => invoke<string>('clear_channel_config', { channelId })
export const testChannel = (channelType: string) => invoke<ChannelTestResult>('test_channel', { channelType })
export const checkChannelPlugin = (args: PluginArgs) => invoke<ChannelPluginStatus>('check_feishu_plugin', { ...args })
/** Answers the text to show: the plug-in and the version now installed. */
export const installChannelPlugin = (args: PluginArgs) => invoke<string>('install_feishu_plugin', { ...args })
/** Answers the text to show; the login itself goes on in a terminal. */
export const startChannelLogin = (channelType: string) => invoke<string>('start_channel_login', { channelType })
