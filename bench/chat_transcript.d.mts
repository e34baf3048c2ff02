export function chatTexts(chat: number, count: number): string[];
export function lastMarker(chat: number): string;
export const openWatch: string;
export const scrollBackWatch: string;
export const placeLimitMs: number;
export const minScrollFrames: number;
