import { defineConfig } from 'vitest/config';

// Browser tests against the built page; one file at a time keeps chromium instances few.
export default defineConfig({
  test: {
    include: ['tests/e2e/**/*.e2e.ts'],
    environment: 'node',
    // Against a hang only, past any busy machine's pace: each wait inside a test has a limit of
    // its own, which says what never came (the harness's HANG_LIMIT, as a poll's here).
    testTimeout: 30 * 60_000,
    hookTimeout: 10 * 60_000,
    expect: { poll: { timeout: 120_000 } },
    fileParallelism: false,
  },
});
