// Records the agent commands answer with.

export interface AgentEntry {
  id: string
  name: string
  description: string | null
  avatar: string | null
  isDefault: boolean
  isBuiltin: boolean
  workspace: string | null
  model: string | null
  skills: string[]
  createdAt?: string | null
  updatedAt?: string | null
}

/** `get_agents_list`: every agent, and the one the gateway uses by default. */
export interface AgentsOverview {
  agents: AgentEntry[]
  defaultId: string
}

export interface BuiltinAgent {
  id: string
  name: string
  description: string | null
  avatar: string | null
  is_default: boolean
  workspace: string | null
  model: string | null
  skills: string[]
}

export interface BuiltinAgentList {
  agents: BuiltinAgent[]
}

export interface WorkspaceListing {
  workspace_dir: string
  files: { filename: string; content: string; exists?: boolean }[]
}

export interface AgentBinding {
  channel: string
  account_id: string | null
}

export interface AgentBindings {
  agent_id: string
  bindings: AgentBinding[]
}
