import type { Component } from 'vue'
import {
  Bot,
  Boxes,
  BrainCircuit,
  Clock,
  LayoutDashboard,
  MessageSquare,
  Radio,
  ScrollText,
  Settings,
  Sparkles,
  Stethoscope,
} from 'lucide-vue-next'
import DashboardPage from '../pages/Dashboard/DashboardPage.vue'
import ChatPage from '../pages/Chat/ChatPage.vue'
import AgentsPage from '../pages/Agents/AgentsPage.vue'
import SkillsPage from '../pages/Skills/SkillsPage.vue'
import AIConfig from '../pages/AIConfig/AIConfig.vue'
import ChannelsPage from '../pages/Channels/ChannelsPage.vue'
import SandboxPage from '../pages/Sandbox/SandboxPage.vue'
import CronPage from '../pages/Cron/CronPage.vue'
import TestingPage from '../pages/Testing/TestingPage.vue'
import LogsPage from '../pages/Logs/LogsPage.vue'
import SettingsPage from '../pages/Settings/SettingsPage.vue'

export type PageId =
  | 'dashboard'
  | 'chat'
  | 'agents'
  | 'skills'
  | 'ai'
  | 'channels'
  | 'sandbox'
  | 'cron'
  | 'testing'
  | 'logs'
  | 'settings'

export interface PageInfo {
  id: PageId
  label: string
  title: string
  description: string
  icon: Component
  component: Component
}

/** The pages in sidebar order. */
export const PAGES: readonly PageInfo[] = [
  { id: 'dashboard', label: '概览', title: '概览', description: '服务状态、日志与快捷操作', icon: LayoutDashboard, component: DashboardPage },
  { id: 'chat', label: '聊天', title: '聊天', description: '与 AI 智能体对话', icon: MessageSquare, component: ChatPage },
  { id: 'agents', label: '智能体', title: '智能体管理', description: '创建和管理多个AI智能体', icon: Bot, component: AgentsPage },
  { id: 'skills', label: '技能管理', title: '技能管理', description: '管理AI技能，扩展智能体能力', icon: Sparkles, component: SkillsPage },
  { id: 'ai', label: 'AI 配置', title: 'AI 模型配置', description: '配置 AI 提供商和模型', icon: BrainCircuit, component: AIConfig },
  { id: 'channels', label: '消息渠道', title: '消息渠道', description: '配置 Telegram、Discord、飞书等', icon: Radio, component: ChannelsPage },
  { id: 'sandbox', label: '沙箱管理', title: '沙箱管理', description: '配置和管理 Docker 沙箱环境', icon: Boxes, component: SandboxPage },
  { id: 'cron', label: '定时任务', title: '定时任务', description: '创建和管理定时执行的任务', icon: Clock, component: CronPage },
  { id: 'testing', label: '测试诊断', title: '测试诊断', description: '系统诊断与问题排查', icon: Stethoscope, component: TestingPage },
  { id: 'logs', label: '应用日志', title: '应用日志', description: '查看 Manager 应用的控制台日志', icon: ScrollText, component: LogsPage },
  { id: 'settings', label: '设置', title: '设置', description: '身份配置与高级选项', icon: Settings, component: SettingsPage },
]

export function pageInfo(id: PageId): PageInfo {
  return PAGES.find((p) => p.id === id) ?? PAGES[0]!
}
