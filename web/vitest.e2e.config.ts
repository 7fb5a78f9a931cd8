import { defineConfig } from 'vitest/config';

// Browser tests against the built page; one file at a time keeps chromium instances few.
export default defineConfig({
  test: {
    include: ['tests/e2e/**/*.e2e.ts'],
    environment: 'node',
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
