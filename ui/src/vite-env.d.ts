/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_KELVORA_MOCK?: string;
}
