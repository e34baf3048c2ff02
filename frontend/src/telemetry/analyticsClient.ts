// What an analytics client offers and what it is configured with: the loaded client implements
// it, the buffer in front of it calls it.
export interface AnalyticsClient {
  optIn(): void;
  optOut(): void;
  capture(name: string, props: Record<string, unknown>): void;
}

export interface AnalyticsConfig {
  key: string;
  host: string;
}
