// Diagnostics records, as the dashboard and the testing page read them.

export interface DoctorCheck {
  name: string
  passed: boolean
  message: string
  suggestion: string | null
}

export interface FixResult {
  success: boolean
  message: string
  details: string
}
