import { describe, expect, it } from 'vitest';
import { startPlatform } from '../../src/lib/platform';

describe('startPlatform', () => {
  it.each<[string, string | null]>([
    ['?platform=linux', 'linux'],
    ['?scenario=connected&platform=windows', 'windows'],
    ['', null],
    ['?scenario=connected', null],
    ['?platform=', null],
    // Only a short lower-case name: the value lands in an attribute the styles key on.
    ['?platform=Linux', null],
    ['?platform=linux%22%20x', null],
    ['?platform=averyveryverylongname', null],
  ])('%s → %s', (search, platform) => expect(startPlatform(search)).toBe(platform));
});
